#pragma once
// ASCII case for protocol tokens (header names, media types), which compare without regard
// to case; other bytes are left alone.
#include <string>
#include <string_view>

namespace tallowbrine {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tallowbrine
