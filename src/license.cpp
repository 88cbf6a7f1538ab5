#include "license.h"

namespace tallowbrine {

// Every library linked into the relay (src/CMakeLists.txt) and the C and C++ runtimes,
// with the licence its Debian 12 package declares in /usr/share/doc/<package>/copyright,
// as SPDX expressions. Update it together with the link line.
std::string_view license_listing() noexcept {
  return "TallowBrine uses the following dependencies and associated licences, gathered with dpkg-query from the "
         "Debian 12 packages it links:\r\n"
         "\r\n"
         "Apache-2.0 (1): openssl 3.0\r\n"
         "BSD-3-Clause (1): cli11 2.1.2\r\n"
         "BSL-1.0 (1): boost 1.81.0\r\n"
         "CC0-1.0 OR Apache-2.0 (1): argon2 20171227\r\n"
         "GPL-3.0-or-later WITH GCC-exception-3.1 (1): libstdc++ 12\r\n"
         "LGPL-2.1-or-later (1): glibc 2.36\r\n"
         "MIT (3): fmt 9.1.0, nghttp2 1.52.0, spdlog 1.10.0\r\n"
         "Zlib (1): zlib 1.2.13\r\n"
         "curl (1): curl 7.88.1\r\n"
         "\n";
}

}  // namespace tallowbrine
