/*
 * Checks token issuing and checking against a fixed expected text, hand-built tokens and a second
 * JWT implementation. make_token signs whatever header and claims it is given with OpenSSL's HMAC,
 * which lets the case table hold tokens that issue_token would not produce. Every test but the
 * last passes a time based on kNow, so its results do not depend on the clock; the last uses the
 * real clock because the Python side does too.
 */
#include "auth/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "auth/base64.h"

namespace tallowbrine {
namespace {

// Test-only key and time; real keys come from the deployment's settings.
constexpr std::string_view kKey = "test-signing-key";
// The literal claims below spell out 1700003600, which is this plus 3600, and the expected token
// text depends on it too; change them together.
constexpr std::uint64_t kNow = 1700000000;

std::string b64(std::string_view bytes) { return base64::encode_url_unpadded(bytes); }

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Sized for the largest digest; HMAC sets len to the real size, 32 for SHA-256 and 64 for
  // SHA-512. Building the string by length keeps zero bytes inside the digest.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A token with any header and claims text, signed as the test asks.
std::string make_token(std::string_view header, std::string_view claims, std::string_view key = kKey,
                       const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded parts and the dot between them, not the raw JSON.
  std::string signed_text = b64(header) + "." + b64(claims);
  return signed_text + "." + b64(mac(md, key, signed_text));
}

constexpr std::string_view kHs256 = R"({"typ":"JWT","alg":"HS256"})";

TEST(Token, FixedKeyAndTimeGiveAFixedToken) {
  auto token = issue_token("alice", kKey, kNow);
  ASSERT_TRUE(token.ok());
  // HMAC is deterministic, so comparing the whole text also pins the order of the JSON keys and
  // their spacing.
  EXPECT_EQ(*token,
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSIsImV4cCI6MTcwMDAwMzYwMH0."
            "LMECUY7ALQTDMkEyH4VPs9dgyw7Snzo_Th7jwmBj39g");
  auto claims = check_token(*token, kKey, kNow);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->sub, "alice");
  EXPECT_EQ(claims->exp, kNow + 3600);

  // An empty key is still a key: tokens made with it verify only with it.
  auto unkeyed = issue_token("alice", "", kNow);
  ASSERT_TRUE(unkeyed.ok());
  EXPECT_TRUE(check_token(*unkeyed, "", kNow).ok());
  EXPECT_FALSE(check_token(*unkeyed, kKey, kNow).ok());
}

TEST(Token, LeewayIsSixtySecondsPastExpiry) {
  auto token = issue_token("alice", kKey, kNow);
  ASSERT_TRUE(token.ok());
  // The token expires at kNow + 3600, so 3660 is the last second accepted and 3661 the first
  // refused.
  EXPECT_TRUE(check_token(*token, kKey, kNow + 3660).ok());
  auto late = check_token(*token, kKey, kNow + 3661);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().debug(), "Error(ExpiredSignature)");
}

TEST(Token, NamesAreEscapedInClaimsAndReturnedUnescaped) {
  // Holds a quote, a backslash and a two-byte UTF-8 letter: the first two must gain a backslash in
  // the claims, while the letter's bytes stay as they are.
  const std::string name = "al\"ice\\ \xC3\xA9";
  auto token = issue_token(name, kKey, kNow);
  ASSERT_TRUE(token.ok());
  // Cuts out the text between the two dots, which is the encoded claims.
  auto claims_part = token->substr(token->find('.') + 1);
  claims_part = claims_part.substr(0, claims_part.find('.'));
  EXPECT_EQ(*base64::decode_url_unpadded(claims_part), "{\"sub\":\"al\\\"ice\\\\ \xC3\xA9\",\"exp\":1700003600}");
  auto user = validate_token(*token, kKey, kNow);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, name);
  // The byte FF never occurs in UTF-8, so such a name gets an error instead of a token.
  EXPECT_FALSE(issue_token("bad\xFF", kKey, kNow).ok());
}

struct RejectCase {
  std::string name;
  std::string token;
  std::string debug;  // empty: accepted
};

// Cases about bad claims carry a valid signature, so the claims themselves must cause the error.
// Likewise the HS512 token is correctly signed with kKey, leaving its algorithm as the only ground
// for refusal.
std::vector<RejectCase> reject_cases() {
  const std::string good_claims = R"({"sub":"alice","exp":1700003600})";
  const std::string good = make_token(kHs256, good_claims);
  const std::string forged_claims = b64(R"({"sub":"admin","exp":1700003600})");
  // A SHA-256 digest of 32 bytes encodes to 43 characters. Cutting 3 leaves 40, which still decode
  // (to 30 bytes), so that case fails on the signature and not on Base64.
  const std::string good_sig = good.substr(good.rfind('.') + 1);
  const std::string header_b64 = b64(kHs256);
  // Offsets in the Base64 errors count within one part. The encoded header has 36 characters, so
  // with four parts the header piece is "header.header" and its dot (symbol 46) sits at offset 36;
  // the "=" (61) added to a 43-character signature sits at offset 43.
  return {
      {"accepted", good, ""},
      {"nbf in the future and extra keys are ignored",
       make_token(R"({"alg":"HS256","kid":"x"})", R"({"sub":"alice","exp":1700003600,"nbf":1900000000,"x":[1]})"), ""},
      {"alg none", b64(R"({"typ":"JWT","alg":"none"})") + "." + b64(good_claims) + ".", "Error(InvalidAlgorithm)"},
      {"HS512 with a valid HS512 signature", make_token(R"({"typ":"JWT","alg":"HS512"})", good_claims, kKey, EVP_sha512()),
       "Error(InvalidAlgorithm)"},
      {"alg in lower case", make_token(R"({"alg":"hs256"})", good_claims), "Error(InvalidAlgorithm)"},
      {"header without alg", make_token(R"({"typ":"JWT"})", good_claims), "Error(Json(missing field `alg`))"},
      {"wrong key", make_token(kHs256, good_claims, "another-key"), "Error(InvalidSignature)"},
      {"claims changed after signing", header_b64 + "." + forged_claims + "." + good_sig, "Error(InvalidSignature)"},
      {"signature cut short", good.substr(0, good.size() - 3), "Error(InvalidSignature)"},
      {"missing exp", make_token(kHs256, R"({"sub":"alice"})"), "Error(Json(missing field `exp`))"},
      {"negative exp", make_token(kHs256, R"({"sub":"alice","exp":-5})"),
       "Error(Json(invalid value: negative integer, expected u64))"},
      {"fractional exp", make_token(kHs256, R"({"sub":"alice","exp":1700003600.5})"),
       "Error(Json(invalid type: floating point, expected u64))"},
      {"string exp", make_token(kHs256, R"({"sub":"alice","exp":"1700003600"})"),
       "Error(Json(invalid type: string, expected u64))"},
      {"missing sub", make_token(kHs256, R"({"exp":1700003600})"), "Error(Json(missing field `sub`))"},
      {"number sub", make_token(kHs256, R"({"sub":17,"exp":1700003600})"),
       "Error(Json(invalid type: integer, expected a string))"},
      {"claims not an object", make_token(kHs256, R"(["alice",1700003600])"),
       "Error(Json(invalid type: sequence, expected struct Claims))"},
      {"claims not JSON", make_token(kHs256, "{\"sub\":"), "Error(Json(incomplete JSON))"},
      {"claims not UTF-8", make_token(kHs256, "{\"sub\":\"\xFF\",\"exp\":1700003600}"),
       "Error(Utf8(invalid utf-8 sequence))"},
      {"four parts", header_b64 + "." + good, "Error(Base64(Invalid symbol 46, offset 36.))"},
      {"header not base64url", "e+J." + good.substr(good.find('.') + 1), "Error(Base64(Invalid symbol 43, offset 1.))"},
      {"signature not base64url", good + "=", "Error(Base64(Invalid symbol 61, offset 43.))"},
      {"two parts", header_b64 + "." + b64(good_claims), "Error(InvalidToken)"},
      {"one part", header_b64, "Error(InvalidToken)"},
      {"empty", "", "Error(InvalidToken)"},
  };
}

TEST(Token, RejectionsNameTheirKind) {
  for (const auto& c : reject_cases()) {
    // Names the case in a failure message. A failed ASSERT leaves the whole test, so the cases
    // after it do not run.
    SCOPED_TRACE(c.name);
    auto checked = check_token(c.token, kKey, kNow);
    if (c.debug.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error().debug();
      EXPECT_EQ(checked->sub, "alice");
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().debug(), c.debug);
    }
  }
}

TEST(Token, ValidateWritesTheKindButNeitherTokenNorKey) {
  auto token = issue_token("alice", kKey, kNow);
  ASSERT_TRUE(token.ok());
  testing::internal::CaptureStdout();
  // 4000 is past the 3600 seconds of validity plus the 60 of leeway.
  auto expired = validate_token(*token, kKey, kNow + 4000);
  auto wrong_key = validate_token(*token, "other", kNow);
  auto ok = validate_token(*token, kKey, kNow);
  // Capture ends before the assertions, so their own messages still reach the terminal.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(expired.ok());
  // The caller gets the same text for both failures; only the printed line tells the kinds apart.
  EXPECT_EQ(expired.error(), "Invalid JWT");
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error(), "Invalid JWT");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "alice");
  // Comparing the complete output also shows that the successful call printed nothing.
  EXPECT_EQ(out, "JWT error: Error(ExpiredSignature)\nJWT error: Error(InvalidSignature)\n");
}

// Another HS256 implementation: PyJWT under Debian's own python3 (package python3-jwt).
std::string run_python(const std::string& script) {
  // The script sits in single quotes for the shell, so it must not contain one itself. Standard
  // error is merged in, which puts a Python traceback into the returned text.
  const std::string command = "/usr/bin/python3 -c '" + script + "' 2>&1";
  // The deleter runs pclose on every return, which waits for the child; its exit status is
  // dropped, so callers judge by the output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  // Lines longer than 255 characters arrive in pieces and are joined again by the appending loop.
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

TEST(Token, InteroperatesWithPyJwt) {
  // No time is passed: PyJWT checks expiry against the real clock, by which a token issued at kNow
  // would be out of date.
  auto ours = issue_token("alice", kKey);
  ASSERT_TRUE(ours.ok());
  // Tokens only hold base64url characters and dots; the key is a plain test text.
  const std::string decoded = run_python("import jwt; print(jwt.decode(\"" + *ours + "\", \"" + std::string(kKey) +
                                         "\", algorithms=[\"HS256\"])[\"sub\"])");
  // The newline comes from Python's print.
  EXPECT_EQ(decoded, "alice\n");

  const std::string theirs = run_python("import jwt, time; print(jwt.encode({\"sub\": \"bob\", \"exp\": int(time.time()) + 600}, \"" +
                                        std::string(kKey) + "\", algorithm=\"HS256\"))");
  // Without output, size() - 1 below would wrap around.
  ASSERT_FALSE(theirs.empty());
  // Drops the newline that print adds, which is not part of the token.
  const std::string token = theirs.substr(0, theirs.size() - 1);
  auto user = validate_token(token, kKey);
  // If Python failed, theirs holds its error text, so it is shown here.
  ASSERT_TRUE(user.ok()) << theirs;
  EXPECT_EQ(*user, "bob");
  EXPECT_FALSE(validate_token(token, "not-the-key").ok());
}

}  // namespace
}  // namespace tallowbrine
