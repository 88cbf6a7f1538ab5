/*
 * Renders text and paths in quoted form one byte at a time, so multi-byte UTF-8 sequences pass
 * through unchanged.
 */
#include "platform/debug_text.h"

#include <fmt/format.h>

namespace vorl {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Were char signed, bytes from 0x80 up would be negative and pass the control test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_quote_path(const std::filesystem::path& path) { return debug_quote(path.string()); }

}  // namespace vorl
