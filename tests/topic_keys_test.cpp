/*
 * Pins the exact bytes of the keys that topic_key and message_key build, then what
 * parse_message_key makes of them. The builders join their arguments without checking them, while
 * the parser refuses malformed input with a fixed error text. The last test checks that plain
 * bytewise comparison keeps offsets in numeric order and each topic's messages contiguous.
 */
#include "keys/topic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tallowbrine {
namespace {

using keys::kDefaultNamespace;
using keys::message_key;
using keys::parse_message_key;
using keys::topic_key;

// Builds the string byte by byte because a literal holding zeros would end at the first one when
// converted to std::string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(TopicKeys, ByteLayouts) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // The offset is always eight bytes, most significant first: 256 ends in 1, 0 and 5 ends in 0, 5.
  const std::vector<Case> cases = {
      {topic_key(kDefaultNamespace, "orders"), "/default-namespace!topic/orders"},
      {message_key(kDefaultNamespace, "orders", 5), "/default-namespace/orders/m/" + bytes({0, 0, 0, 0, 0, 0, 0, 5})},
      {message_key(kDefaultNamespace, "t", 1), "/default-namespace/t/m/" + bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {message_key(kDefaultNamespace, "t", 256), "/default-namespace/t/m/" + bytes({0, 0, 0, 0, 0, 0, 1, 0})},
      {message_key("ns", "t", 0x0102030405060708ull), "/ns/t/m/" + bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {message_key("ns", "t", ~0ull), "/ns/t/m/" + std::string(8, '\xff')},
      {topic_key(kDefaultNamespace, ""), "/default-namespace!topic/"},
      {message_key(kDefaultNamespace, "", 1), "/default-namespace//m/" + bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      // Written unchanged, whatever they hold.
      {topic_key("a/b", "!topic/"), "/a/b!topic/!topic/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
  // 31 is 1 for the slash, 17 for the namespace, 7 for "!topic/" and 6 for "orders". The message
  // key below has 1 + 17 + 1 + 6 + 3 + 8 = 36.
  EXPECT_EQ(topic_key(kDefaultNamespace, "orders").size(), 31u);
  EXPECT_EQ(message_key(kDefaultNamespace, "orders", 5).size(), 36u);
  EXPECT_EQ(message_key(kDefaultNamespace, "t", 1).size(), 31u);
}

TEST(TopicKeys, ParseRoundTripsAndIgnoresTrailingBytes) {
  // Covers both ends of the 64-bit range and the carry from 255 to 256. Offset 0 gives eight zero
  // bytes, so the parser must go by length, not by a terminator.
  for (std::uint64_t offset : {1ull, 255ull, 256ull, 18446744073709551614ull, 0ull, ~0ull}) {
    auto parsed = parse_message_key(message_key(kDefaultNamespace, "t", offset));
    ASSERT_TRUE(parsed.offset.has_value()) << parsed.error;
    EXPECT_EQ(*parsed.offset, offset);
  }
  // Only the eight bytes after "/m/" are read, so a successful parse does not prove that the key
  // ends there.
  auto extra = parse_message_key(message_key(kDefaultNamespace, "t", 7) + "trailing");
  ASSERT_TRUE(extra.offset.has_value());
  EXPECT_EQ(*extra.offset, 7u);
}

TEST(TopicKeys, ParseFailuresInOrder) {
  // A complete encoding of offset 0, so rows that use it can fail only because of what precedes
  // the offset.
  const std::string eight(8, '\0');
  struct Case {
    std::string key;
    std::string error;
  };
  // The parser is stricter than the builder: message_key accepts an empty topic, yet such a key
  // fails here with "Expected topic". The delimiter after the topic is the whole "/m/", so "/x/"
  // or a cut "/m" is refused.
  const std::vector<Case> cases = {
      {"", "Expected to start with delimiter"},
      {"x", "Expected to start with delimiter"},
      {"default-namespace/t/m/" + eight, "Expected to start with delimiter"},
      {"/default-namespace", "Expected delimiter after namespace"},
      {"//t/m/" + eight, "Expected namespace"},
      {"/default-namespace/t", "Expected delimiter after topic"},
      {"/default-namespace//m/" + eight, "Expected topic"},
      {"/default-namespace/t/x/" + eight, "Expected delimiter after topic"},
      {"/default-namespace/t/m", "Expected delimiter after topic"},
      {"/default-namespace/t/", "Expected delimiter after topic"},
      {"/default-namespace/t/m/" + std::string(7, '\0'), "Expected offset"},
      {topic_key(kDefaultNamespace, "t"), "Expected delimiter after topic"},  // "default-namespace!topic" read as the namespace
  };
  for (const auto& c : cases) {
    auto parsed = parse_message_key(c.key);
    EXPECT_FALSE(parsed.offset.has_value()) << testing::PrintToString(c.key);
    EXPECT_EQ(parsed.error, c.error) << testing::PrintToString(c.key);
  }
}

TEST(TopicKeys, OrderOfMarkersAndMessages) {
  // Offsets sort numerically within a topic: 255 before 256.
  EXPECT_LT(message_key(kDefaultNamespace, "t", 255), message_key(kDefaultNamespace, "t", 256));
  // With the low byte first, 1 would begin with 1 and 2^32 with 0, which reverses this order.
  EXPECT_LT(message_key(kDefaultNamespace, "t", 1), message_key(kDefaultNamespace, "t", 1ull << 32));

  // A topic's message range holds only its own messages: "a-b" (with '-' < '/') sorts
  // wholly before "a", and "ab" wholly after.
  const std::string lo = message_key(kDefaultNamespace, "a", 0);
  // The largest offset is all 0xff bytes, and std::string compares bytes as unsigned, so no
  // message of "a" sorts above it.
  const std::string hi = message_key(kDefaultNamespace, "a", ~0ull);
  for (const char* other : {"a-b", "ab", "b", ""}) {
    for (std::uint64_t offset : {0ull, 1ull, ~0ull}) {
      std::string key = message_key(kDefaultNamespace, other, offset);
      EXPECT_TRUE(key < lo || key > hi) << other;
    }
  }
  // Even the last message of "a-b" stays below the first of "a": the keys differ first at '-'
  // (0x2d) against '/' (0x2f), before any offset byte counts.
  EXPECT_LT(message_key(kDefaultNamespace, "a-b", ~0ull), lo);

  // Markers before messages, "$" records before both, in one sorted list.
  std::vector<std::string> keys = {
      message_key(kDefaultNamespace, "a", 2), topic_key(kDefaultNamespace, "zzz"), "$creds/admin",
      message_key(kDefaultNamespace, "a", 1), topic_key(kDefaultNamespace, "a"),   "$rbac/s/anon",
  };
  // '$' (0x24) sorts below the leading '/' (0x2f). After the namespace '!' (0x21) also sorts below
  // '/', so even the marker of "zzz" precedes the messages of "a".
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"$creds/admin", "$rbac/s/anon", topic_key(kDefaultNamespace, "a"),
                                            topic_key(kDefaultNamespace, "zzz"), message_key(kDefaultNamespace, "a", 1),
                                            message_key(kDefaultNamespace, "a", 2)}));
}

}  // namespace
}  // namespace tallowbrine
