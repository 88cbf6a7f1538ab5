/*
 * Checks the double-quoted, escaped form of text that debug_quote_text builds, by comparing whole
 * results, and asks needs_unicode_escape directly about single code points at the edges between
 * plain and escaped ones.
 */
#include "text/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowbrine {
namespace {

TEST(DebugQuote, EscapesTable) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The explicit length 4 keeps the NUL, at which a plain literal would end. The split literals,
  // as in "\xFF" "b", stop the hex escape before the b, which is itself a hex digit.
  const Case cases[] = {
      {"", R"("")"},
      {"hourly", R"("hourly")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                     // C1 control
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},              // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},               // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u{2028}")"},               // line separator
      {"e\xCC\x81", R"("e\u{301}")"},                  // combining acute accent
      {"\xE2\x80\x8C", R"("\u{200c}")"},               // zero-width non-joiner (Grapheme_Extend)
      {"\xEE\x80\x80", R"("\u{e000}")"},               // private use
      {"\xF0\x90\x80\x8C", R"("\u{1000c}")"},          // unassigned
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"a\xFF" "b", R"("a\xffb")"},                    // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote_text(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(DebugQuote, TableEdges) {
  EXPECT_TRUE(needs_unicode_escape(0x0));
  EXPECT_FALSE(needs_unicode_escape(U' '));
  EXPECT_FALSE(needs_unicode_escape(U'~'));
  EXPECT_TRUE(needs_unicode_escape(0x7F));
  // The last code point there is. Unicode reserves it as a noncharacter, so it stays unprintable
  // whatever later tables assign.
  EXPECT_TRUE(needs_unicode_escape(0x10FFFF));
  EXPECT_FALSE(needs_unicode_escape(U'\u00E9'));
}

}  // namespace
}  // namespace tallowbrine
