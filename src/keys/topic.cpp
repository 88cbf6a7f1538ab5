/*
 * Builds the storage keys of topics and messages, and reads the offset back from a message key.
 * message_key allocates by message_key_size and lets write_message_key fill the bytes, so both
 * ways of building share one layout. A change to that layout must reach the size, the writer and
 * the parser together.
 */
#include "keys/topic.h"

#include "text/inline_text.h"

namespace tallowbrine::keys {

namespace {

constexpr std::string_view kMarkerInfix = "!topic/";
constexpr std::string_view kMessageInfix = "/m/";
constexpr std::size_t kOffsetBytes = 8;

ParsedMessageKey failure(std::string_view text) { return ParsedMessageKey{std::nullopt, text}; }

}  // namespace

std::string topic_key(std::string_view ns, std::string_view topic) {
  std::string key;
  key.reserve(1 + ns.size() + kMarkerInfix.size() + topic.size());
  key += '/';
  key += ns;
  key += kMarkerInfix;
  key += topic;
  return key;
}

std::string message_key(std::string_view ns, std::string_view topic, std::uint64_t offset) {
  std::string key(message_key_size(ns, topic), '\0');
  write_message_key(key, ns, topic, offset);
  return key;
}

std::size_t message_key_size(std::string_view ns, std::string_view topic) {
  // The 2 counts the slashes before the namespace and before the topic.
  return 2 + ns.size() + topic.size() + kMessageInfix.size() + kOffsetBytes;
}

void write_message_key(std::span<char> out, std::string_view ns, std::string_view topic, std::uint64_t offset) {
  TextCursor cursor(out);
  cursor.put('/');
  cursor.put(ns);
  cursor.put('/');
  cursor.put(topic);
  cursor.put(kMessageInfix);
  // The highest byte goes first so that bytewise key order is numeric order: 255 ends in 00 FF and
  // 256 in 01 00.
  for (int shift = 56; shift >= 0; shift -= 8) cursor.put(static_cast<char>((offset >> shift) & 0xFF));
}

ParsedMessageKey parse_message_key(std::string_view key) {
  if (key.empty() || key.front() != '/') return failure("Expected to start with delimiter");
  std::string_view rest = key.substr(1);

  std::size_t end = rest.find('/');
  if (end == std::string_view::npos) return failure("Expected delimiter after namespace");
  if (end == 0) return failure("Expected namespace");
  rest.remove_prefix(end + 1);

  end = rest.find('/');
  // A topic marker such as "/ns!topic/orders" stops here: "ns!topic" is taken as the namespace and
  // no slash follows "orders".
  if (end == std::string_view::npos) return failure("Expected delimiter after topic");
  if (end == 0) return failure("Expected topic");
  rest.remove_prefix(end + 1);

  if (rest.substr(0, 2) != "m/") return failure("Expected delimiter after topic");
  rest.remove_prefix(2);

  if (rest.size() < kOffsetBytes) return failure("Expected offset");
  std::uint64_t offset = 0;
  // Without the unsigned cast, a byte above 7F could sign-extend and overwrite the higher bits.
  for (std::size_t i = 0; i < kOffsetBytes; ++i) offset = (offset << 8) | static_cast<unsigned char>(rest[i]);
  return ParsedMessageKey{offset, {}};
}

}  // namespace tallowbrine::keys
