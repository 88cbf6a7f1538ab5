/*
 * Puts text in double quotes, decoding one code point at a time and choosing a short escape, a
 * numeric escape or the original bytes.
 */
#include "text/debug_quote.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace tallowbrine {

std::string debug_quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = next_code_point(text, pos);
    if (!cp) {
      // Not UTF-8: show the byte rather than pass it on.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      // Stepping one byte keeps the loop moving and resumes decoding right behind it: a stray 0xff
      // becomes \xff.
      ++pos;
      continue;
    }
    switch (*cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          // Copies the bytes just decoded, from start to the advanced pos, without encoding them
          // again.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tallowbrine
