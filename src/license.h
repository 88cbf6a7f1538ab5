#pragma once
#include <string_view>

namespace tallowbrine {

// The licence listing `--license` prints: the libraries this build links and their
// licences, one line per licence expression in byte order, CR LF line ends, and one LF
// after the last line.
std::string_view license_listing() noexcept;

}  // namespace tallowbrine
