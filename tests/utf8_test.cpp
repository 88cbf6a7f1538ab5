#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF
      {"\xEE\x80\x80", true},              // U+E000
      {"\x80", false},                     // lone continuation
      {"\xC3", false},                     // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong
      {"\xF0\x80\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},             // surrogate U+D800
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},     // five-byte form
      {"\xFF", false},
      {"a\xC3(", false},                   // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// ASCII is passed over a word at a time: a sequence anywhere around the word boundaries,
// with ASCII before and after it, is judged as the engine's validator judges it.
TEST(Utf8, SequencesAmongAsciiWordsAreJudgedAsByTheEngine) {
  const std::string sequences[] = {"\xC3\xA9",     "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE2\x82", "\xC0\xAF",
                                   "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xC3("};
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), vorl::is_valid_utf8(text)) << testing::PrintToString(text);
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_FALSE(is_valid_utf8(std::string(63, 'x') + "\x80"));
}

TEST(Utf8, NextCodePointStopsAtBadBytes) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\x80";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(text, pos), U'a');
  EXPECT_EQ(next_code_point(text, pos), U'\u00E9');
  EXPECT_EQ(next_code_point(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(next_code_point(text, pos), std::nullopt);
  EXPECT_EQ(pos, 7u);
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"hello", "hello"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\x80" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                    // two stray continuations
      {"\xE2\x82", r},                        // cut short: one sequence
      {"\xE2\x82(", r + "("},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                    // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},           // a surrogate: ED then two strays
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xFF" "zz", r + "zz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace tallowbrine
