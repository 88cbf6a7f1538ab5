/*
 * Checks three Base64 forms (standard with padding, standard without, URL-safe without) in both
 * directions. Fixed vectors pin the exact text of each form, a generated sweep then checks only
 * that decoding undoes encoding, and a last table pins texts the decoders must refuse. Refusals
 * are compared by whole error message, so the wording, the symbol code and the offset are all part
 * of the tested contract.
 */
#include "auth/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine::base64 {
namespace {

// RFC 4648 section 10, plus bytes that land on the two alphabets' differing digits.
struct EncodeCase {
  // Rows with a NUL byte need an explicit length, since a bare literal would end at its first NUL.
  std::string bytes;
  std::string standard;
  std::string standard_unpadded;
  std::string url_unpadded;
};

// The bytes FB FF BF split into the six-bit groups 62, 63, 62, 63, the only two digits on which
// the alphabets differ, so the standard text is "+/+/" and the URL text "-_-_".
const EncodeCase kEncodeCases[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/", "-_-_"},
    {std::string("\x00\x00\xfe", 3), "AAD+", "AAD+", "AAD-"},
    {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
};

TEST(Base64, EncodesAndDecodesEachForm) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode_standard(c.bytes), c.standard);
    EXPECT_EQ(encode_standard_unpadded(c.bytes), c.standard_unpadded);
    EXPECT_EQ(encode_url_unpadded(c.bytes), c.url_unpadded);

    auto standard = decode_standard(c.standard);
    // ASSERT rather than EXPECT, because the next line dereferences the result and needs a value
    // there.
    ASSERT_TRUE(standard.ok()) << standard.error();
    EXPECT_EQ(*standard, c.bytes);
    auto unpadded = decode_standard_unpadded(c.standard_unpadded);
    ASSERT_TRUE(unpadded.ok()) << unpadded.error();
    EXPECT_EQ(*unpadded, c.bytes);
    auto url = decode_url_unpadded(c.url_unpadded);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so i * 37 + 11 modulo 256 takes each byte value once in the first 256 steps. The
    // string grows by one byte per step, which covers lengths 1 to 300 and so each remainder
    // modulo 3.
    bytes.push_back(static_cast<char>(i * 37 + 11));
    auto a = decode_standard(encode_standard(bytes));
    auto b = decode_standard_unpadded(encode_standard_unpadded(bytes));
    auto c = decode_url_unpadded(encode_url_unpadded(bytes));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << i;
    ASSERT_EQ(*a, bytes);
    ASSERT_EQ(*b, bytes);
    ASSERT_EQ(*c, bytes);
  }
}

struct RejectCase {
  enum Form { Standard, StandardUnpadded, UrlUnpadded } form;
  std::string text;
  std::string error;
};

// Offsets count from zero and symbols are decimal character codes, so 61 is '='. In "Zh" the 'h'
// is digit 33, binary 100001; one byte uses only its top two bits, and the 1 left in the low four
// is refused.
const RejectCase kRejectCases[] = {
    // Padding is required where the form has it, and refused where it has none.
    {RejectCase::Standard, "Zg", "Invalid input length."},
    {RejectCase::Standard, "Zg=", "Invalid input length."},
    {RejectCase::Standard, "Zm8", "Invalid input length."},
    {RejectCase::Standard, "Z===", "Invalid padding"},
    {RejectCase::Standard, "Zm9v====", "Invalid padding"},
    {RejectCase::Standard, "Zm8==AAA", "Invalid symbol 61, offset 3."},
    {RejectCase::Standard, "Zm9vZg=A", "Invalid symbol 61, offset 6."},
    {RejectCase::StandardUnpadded, "Zg==", "Invalid symbol 61, offset 2."},
    {RejectCase::UrlUnpadded, "Zm8=", "Invalid symbol 61, offset 3."},
    // Alphabets do not mix.
    {RejectCase::Standard, "-_-_", "Invalid symbol 45, offset 0."},
    {RejectCase::UrlUnpadded, "+/+/", "Invalid symbol 43, offset 0."},
    {RejectCase::StandardUnpadded, "Zm9v.", "Invalid symbol 46, offset 4."},
    {RejectCase::UrlUnpadded, "Zm 9v", "Invalid symbol 32, offset 2."},
    {RejectCase::UrlUnpadded, "Zm9v\n", "Invalid symbol 10, offset 4."},
    // A lone trailing character can carry no byte.
    {RejectCase::UrlUnpadded, "Zm9vY", "Invalid input length."},
    {RejectCase::Standard, "Z", "Invalid input length."},
    // Unused low bits must be zero.
    {RejectCase::Standard, "Zh==", "Invalid last symbol 104, offset 1."},
    {RejectCase::StandardUnpadded, "Zm9", "Invalid last symbol 57, offset 2."},
    {RejectCase::UrlUnpadded, "Zh", "Invalid last symbol 104, offset 1."},
};

TEST(Base64, DecodingIsStrict) {
  for (const auto& c : kRejectCases) {
    SCOPED_TRACE(c.text);
    // The form picks the decoder, so one text can be tried against the alphabet and padding rule
    // it breaks.
    auto result = c.form == RejectCase::Standard           ? decode_standard(c.text)
                  : c.form == RejectCase::StandardUnpadded ? decode_standard_unpadded(c.text)
                                                           : decode_url_unpadded(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace tallowbrine::base64
