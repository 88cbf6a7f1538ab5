#include "platform/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorl {

namespace {

// The folding kernel takes whole 16-byte blocks, at least four of them.
constexpr std::size_t kFoldMin = 64;

#if defined(__x86_64__)

#define VORL_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

VORL_CRC_TARGET inline __m128i load(const std::uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane folded forward over the distance that the constant pair k encodes, plus the
// block that lies there.
VORL_CRC_TARGET inline __m128i fold16(__m128i x, __m128i k, __m128i next) noexcept {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folds `len` bytes (a multiple of 16, at least 64) into the CRC register `crc` (the
// running value, not complemented), with the bit-reflected constants of the IEEE
// polynomial: x^(4*128+64) and x^(4*128) mod P for the four-lane fold, x^(128+64) and
// x^128 for folding lanes together and single blocks, x^64 for the 128-to-64 step, then
// P and its Barrett quotient for the reduction to 32 bits ("Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", Gopal et al., Intel 2009).
VORL_CRC_TARGET std::uint32_t fold_pclmul(const std::uint8_t* p, std::size_t len, std::uint32_t crc) noexcept {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (len >= 64) {
    x1 = fold16(x1, k, load(p));
    x2 = fold16(x2, k, load(p + 16));
    x3 = fold16(x3, k, load(p + 32));
    x4 = fold16(x4, k, load(p + 48));
    p += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, k, x2);
  x1 = fold16(x1, k, x3);
  x1 = fold16(x1, k, x4);
  while (len >= 16) {
    x1 = fold16(x1, k, load(p));
    p += 16;
    len -= 16;
  }

  // 128 bits to 64.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2r = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2r);

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, mask32), k, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_pclmul() noexcept {
  // Asked on first use, which may come from another file's static constructor.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}

#undef VORL_CRC_TARGET

#endif

}  // namespace

std::uint32_t crc32_detail::crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  // zlib takes a uInt length; feed large spans in pieces.
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  uLong c = crc;
  while (left > 0) {
    uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
#if defined(__x86_64__)
  if (bytes.size() >= kFoldMin && has_pclmul()) {
    const std::size_t folded = bytes.size() & ~std::size_t{15};
    // The kernel works on the register form, zlib's value complemented.
    crc = ~fold_pclmul(bytes.data(), folded, ~crc);
    bytes = bytes.subspan(folded);
  }
#endif
  if (bytes.empty()) return crc;
  return crc32_detail::crc32_update_portable(crc, bytes);
}

}  // namespace vorl
