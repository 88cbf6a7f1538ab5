#pragma once
// Storage keys of topics and messages, in the database's default tree. Texts are their
// UTF-8 bytes, with no length prefix and no terminator; nothing is checked or escaped.
//
// Topic marker (value: empty), namespace + topic + 8 bytes:
//   "/" namespace "!topic/" topic
// Message (value: the message text), namespace + topic + 13 bytes:
//   "/" namespace "/" topic "/m/" offset(8 bytes, unsigned big-endian)
//
// Example, namespace "default-namespace", topic "orders", offset 5:
//   marker  "/default-namespace!topic/orders"                      31 bytes
//   message "/default-namespace/orders/m/" 00 00 00 00 00 00 00 05  36 bytes
//
// Order (bytewise, shorter first on a common prefix): a topic's messages sort by offset
// and lie between the keys for offsets 0 and 2^64-1, which for a topic without "/" hold
// no other topic's keys; a namespace's markers ('!' = 0x21) sort before its messages
// ('/' = 0x2F); access control's "$" keys (0x24) sort before all of these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowbrine::keys {

// The one namespace in use: topics, their keys and access decisions all name it.
inline constexpr std::string_view kDefaultNamespace = "default-namespace";

std::string topic_key(std::string_view ns, std::string_view topic);
std::string message_key(std::string_view ns, std::string_view topic, std::uint64_t offset);
// The same message key written into `out`, which holds exactly message_key_size(ns, topic)
// bytes: a caller that builds keys for every request keeps them where it likes.
std::size_t message_key_size(std::string_view ns, std::string_view topic);
void write_message_key(std::span<char> out, std::string_view ns, std::string_view topic, std::uint64_t offset);

// A message key read back: its offset, or why it is not a message key.
struct ParsedMessageKey {
  std::optional<std::uint64_t> offset;
  std::string_view error;  // a fixed text; empty when `offset` is present
};

// Checks, in order: a leading "/" ("Expected to start with delimiter"); a "/" after the
// namespace ("Expected delimiter after namespace"); a non-empty namespace ("Expected
// namespace"); a "/" after the topic ("Expected delimiter after topic"); a non-empty topic
// ("Expected topic"); "m/" after it ("Expected delimiter after topic"); then 8 offset
// bytes ("Expected offset" when the key ends before them). Bytes after those 8 are ignored.
ParsedMessageKey parse_message_key(std::string_view key);

}  // namespace tallowbrine::keys
