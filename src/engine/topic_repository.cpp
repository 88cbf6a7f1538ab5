#include "engine/topic_repository.h"

#include <cstddef>
#include <limits>
#include <optional>

#include "keys/topic.h"
#include "logging.h"
#include "text/debug_quote.h"
#include "text/inline_text.h"
#include "text/utf8.h"

namespace tallowbrine::engine {

namespace {

constexpr const char* kTarget = "tallowbrine::engine::topic_repository";
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kOffsetBytes = 8;

using storage::bytes_of;

// The topic's message keys: the prefix shared by all of them, and the key of one offset
// built from it, so that a post or a take builds its keys once, in place.
class MessageKeys {
 public:
  MessageKeys(std::string_view ns, std::string_view topic) {
    keys::write_message_key(key_.resize(keys::message_key_size(ns, topic)), ns, topic, 0);
  }

  std::string_view prefix() const { return key_.view().substr(0, key_.view().size() - kOffsetBytes); }
  // The key of `offset`, valid until the next call.
  std::string_view of(std::uint64_t offset) {
    char* last = key_.data() + key_.view().size() - 1;
    for (std::size_t i = 0; i < kOffsetBytes; ++i) *(last - i) = static_cast<char>((offset >> (8 * i)) & 0xFF);
    return key_.view();
  }
  // The offset `key` holds when it lies between the keys of offsets 0 and 2^64-1 (both
  // included), else none. Every key in that range begins with the prefix (a relay topic
  // holds no "/"); the offset is read from the (up to) 8 bytes after it.
  std::optional<std::uint64_t> offset_in(std::string_view key) const {
    static constexpr char kZeros[kOffsetBytes] = {};
    static constexpr char kOnes[kOffsetBytes] = {'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
    std::string_view prefix = this->prefix();
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = key.substr(prefix.size());
    if (rest < std::string_view(kZeros, kOffsetBytes) || rest > std::string_view(kOnes, kOffsetBytes)) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : rest.substr(0, kOffsetBytes)) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
  }

 private:
  // Keys up to 80 bytes (topics of up to 50 bytes in the default namespace) stay in the
  // object; a longer one is kept on the heap.
  InlineText<80> key_;
};

EngineError authorisation_failed(const std::string& why) {
  TB_ERROR(kTarget, "Failed to check authorisation: {}", debug_quote_text(why));
  return EngineError::internal_engine_error(kAuthorisationFailed);
}

// Stores the owner rights, then the marker: a post that finds the marker can rely on them.
runtime::Task<Expected<void, EngineError>> create_topic(const storage::Storage& storage, const TopicAccess& access,
                                                        std::string_view ns, const std::string& topic,
                                                        const std::string& marker, const User& user) {
  // Creation is asked of the anonymous user whoever posts: the right is the namespace's.
  // Named values: the check may read its arguments where they are until it has finished.
  const User creator = User::anonymous();
  const Object any_topic = Object::any_topic(std::string(ns));
  auto may_create = access.try_authorize(creator, any_topic, Action::Create);
  if (!may_create) may_create = co_await access.authorize(creator, any_topic, Action::Create);
  if (!may_create->ok()) co_return unexpected(authorisation_failed(may_create->error()));
  if (!may_create->value()) co_return unexpected(EngineError::authorisation_error("Not allowed to create topic"));

  const Object object = Object::topic(std::string(ns), topic);
  for (Action action : kOwnerActions) {
    auto granted = co_await access.grant(User::admin(), user, object, action);
    if (!granted.ok()) {
      TB_ERROR(kTarget, "Failed to set policy: {}", debug_quote_text(granted.error()));
      co_return unexpected(EngineError::authorisation_error("Failed to set policy"));
    }
  }

  // A marker written meanwhile by a concurrent first post is as good as ours.
  auto written = storage.insert_compare(bytes_of(marker), std::nullopt, bytes_of(""));
  if (!written.ok() && written.error() != storage::kCompareMismatch) {
    TB_ERROR(kTarget, "Failed to create topic: {}", debug_quote_text(written.error()));
    co_return unexpected(EngineError::storage_engine_error("Failed to create topic"));
  }
  co_return Expected<void, EngineError>();
}

// The offset the topic's last message holds; 0 for a topic without messages.
Expected<std::uint64_t, EngineError> last_offset_in(const storage::Storage& storage, MessageKeys& keys_of) {
  auto last = storage.key_below(bytes_of(keys_of.of(kMaxOffset)));
  if (!last.ok()) return unexpected(EngineError::internal_engine_error("Failed"));
  return last.value() ? keys_of.offset_in(last.value()->as_string_view()).value_or(0) : 0;
}

// Whether the topic's marker is there; its (empty) value is not copied out.
Expected<bool, EngineError> has_marker(const storage::Storage& storage, const std::string& marker) {
  auto found = storage.contains(bytes_of(marker));
  if (!found.ok()) return unexpected(EngineError::internal_engine_error(found.error()));
  return found.value();
}

// Writes `body` under the offset after the topic's last, `known_last` when it is known to be
// current, else read first; read again after each offset race lost to another post.
Expected<std::uint64_t, EngineError> append(const storage::Storage& storage, MessageKeys& keys_of,
                                            const vorl::SharedBytes& body, std::optional<std::uint64_t> known_last) {
  for (std::size_t attempt = 0; attempt < kPostAttempts; ++attempt) {
    std::uint64_t last_offset = 0;
    if (attempt == 0 && known_last) {
      last_offset = *known_last;
    } else {
      auto read = last_offset_in(storage, keys_of);
      if (!read.ok()) return unexpected(std::move(read).error());
      last_offset = read.value();
    }
    // The key below the highest one is at most 2^64-2, so this cannot overflow.
    const std::uint64_t offset = last_offset + 1;

    // The body's own block goes into the tree: a retry shares it again, nothing is copied.
    auto written = storage.insert_compare(bytes_of(keys_of.of(offset)), std::nullopt, body);
    if (written.ok()) return offset;
    if (written.error() != storage::kCompareMismatch) {
      TB_ERROR(kTarget, "Failed to insert message: {}", debug_quote_text(written.error()));
      return unexpected(EngineError::storage_engine_error("Failed to insert message"));
    }
    // Taken by a concurrent post. The highest offset holding a message is the one case
    // where reading again finds the same offset.
    if (offset == kMaxOffset) return unexpected(EngineError::storage_engine_error(kOffsetsExhausted));
  }
  TB_ERROR(kTarget, "Failed to insert message: {}", debug_quote_text("lost the offset race too often"));
  return unexpected(EngineError::storage_engine_error("Failed to insert message"));
}

}  // namespace

std::uint64_t last_offset_of(std::string_view ns, std::string_view topic, std::string_view found_key) {
  return MessageKeys(ns, topic).offset_in(found_key).value_or(0);
}

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(const storage::Storage& storage,
                                                                 const TopicAccess& access, std::string_view ns,
                                                                 std::string topic, std::string body,
                                                                 const User& user) {
  return post_message(storage, access, ns, std::move(topic), vorl::SharedBytes(std::string_view(body)), user);
}

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(const storage::Storage& storage,
                                                                 const TopicAccess& access, std::string_view ns,
                                                                 std::string topic, vorl::SharedBytes body,
                                                                 const User& user) {
  if (topic.find('/') != std::string::npos) co_return unexpected(EngineError::invalid_request(kInvalidTopicName));

  // The write check comes first: rights are only ever added, so a right found before the
  // topic is looked at holds after it too, and for an existing topic (the common case) the
  // check is all access control is asked. A refusal may still mean a topic that does not
  // exist yet, which its creation then grants.
  const Object object = Object::topic(std::string(ns), topic);
  auto may_write = access.try_authorize(user, object, Action::Write);
  if (!may_write) may_write = co_await access.authorize(user, object, Action::Write);
  if (!may_write->ok()) co_return unexpected(authorisation_failed(may_write->error()));

  MessageKeys keys_of(ns, topic);
  auto last_offset = last_offset_in(storage, keys_of);
  if (!last_offset.ok()) co_return unexpected(std::move(last_offset).error());

  // A topic that holds a message has its marker (a message is written only once the marker
  // is), so the marker is read only for a topic without messages.
  // The offset read is used at once unless the post waits below; after a wait, other posts
  // and takes may have moved the topic's end, so it is read again.
  bool offset_fresh = true;
  if (last_offset.value() == 0) {
    const std::string marker = keys::topic_key(ns, topic);
    auto found = has_marker(storage, marker);
    if (!found.ok()) co_return unexpected(std::move(found).error());
    if (!found.value()) {
      offset_fresh = false;
      auto created = co_await create_topic(storage, access, ns, topic, marker, user);
      if (!created.ok()) co_return unexpected(std::move(created).error());
    }
  }
  if (!may_write->value()) {
    offset_fresh = false;
    // The refusal came before the topic was looked at, so it may predate the grants of the
    // topic's creation (ours, or a concurrent first post's): the topic exists now, and its
    // write check is asked again.
    auto granted = access.try_authorize(user, object, Action::Write);
    if (!granted) granted = co_await access.authorize(user, object, Action::Write);
    if (!granted->ok()) co_return unexpected(authorisation_failed(granted->error()));
    if (!granted->value()) co_return unexpected(EngineError::authorisation_error("Not allowed to post"));
  }
  co_return append(storage, keys_of, body, offset_fresh ? std::optional(last_offset.value()) : std::nullopt);
}

std::optional<Expected<std::uint64_t, EngineError>> post_message_at_once(const storage::Storage& storage,
                                                                         const TopicAccess& access, std::string_view ns,
                                                                         std::string_view topic,
                                                                         const vorl::SharedBytes& body,
                                                                         const User& user) {
  if (topic.find('/') != std::string::npos) return unexpected(EngineError::invalid_request(kInvalidTopicName));
  // The steps of post_message up to the first one that could wait; the post then starts
  // over there, having written nothing.
  const Object object = Object::topic(std::string(ns), std::string(topic));
  auto may_write = access.try_authorize(user, object, Action::Write);
  if (!may_write) return std::nullopt;
  if (!may_write->ok()) return unexpected(authorisation_failed(may_write->error()));
  if (!may_write->value()) return std::nullopt;

  MessageKeys keys_of(ns, topic);
  auto last_offset = last_offset_in(storage, keys_of);
  if (!last_offset.ok()) return unexpected(std::move(last_offset).error());
  if (last_offset.value() == 0) {
    auto found = has_marker(storage, keys::topic_key(ns, topic));
    if (!found.ok()) return unexpected(std::move(found).error());
    if (!found.value()) return std::nullopt;
  }
  return append(storage, keys_of, body, last_offset.value());
}

Expected<std::string, EngineError> take_next_message(const storage::Storage& storage, std::string_view ns,
                                                     std::string_view topic) {
  auto taken = take_next_value(storage, ns, topic);
  if (!taken.ok()) return unexpected(std::move(taken).error());
  return taken.value().to_string();
}

namespace {

vorl::SharedBytes as_text(vorl::SharedBytes value) {
  if (is_valid_utf8(value.as_string_view())) return value;
  return vorl::SharedBytes(std::string_view(utf8_lossy(value.as_string_view())));
}

// A read of the next key, then its removal: what says which of the two failed.
Expected<vorl::SharedBytes, EngineError> take_in_steps(const storage::Storage& storage, MessageKeys& keys_of) {
  for (std::size_t attempt = 0; attempt < kTakeAttempts; ++attempt) {
    auto next = storage.key_above(bytes_of(keys_of.of(0)));
    if (!next.ok()) {
      TB_ERROR(kTarget, "Failed to get message: {}", debug_quote_text(next.error()));
      return unexpected(EngineError::storage_engine_error("Failed to get message"));
    }
    if (!next.value() || !keys_of.offset_in(next.value()->as_string_view())) {
      return unexpected(EngineError::invalid_offset("Tried to retrieve message with invalid offset"));
    }
    auto removed = storage.take(next.value()->bytes());
    if (!removed.ok()) {
      TB_ERROR(kTarget, "Failed to remove message: {}", debug_quote_text(removed.error()));
      return unexpected(EngineError::storage_engine_error("Failed to remove message"));
    }
    // Another take got it first: the next message, if any, is ours to try.
    if (!removed.value()) continue;
    return as_text(std::move(*removed.value()));
  }
  // Every attempt lost to another take: nothing failed, there is just no message for this one.
  return unexpected(EngineError::invalid_offset("Tried to retrieve message with invalid offset"));
}

}  // namespace

Expected<vorl::SharedBytes, EngineError> take_next_value(const storage::Storage& storage, std::string_view ns,
                                                         std::string_view topic) {
  MessageKeys keys_of(ns, topic);
  // Every message key lies above offset 0's key and at or below the last offset's, which
  // that key with one more byte bounds from above.
  const std::string_view last = keys_of.of(~std::uint64_t{0});
  InlineText<81> before;
  TextCursor cursor(before.resize(last.size() + 1));
  cursor.put(last);
  cursor.put('\0');
  auto taken = storage.take_first_between(bytes_of(keys_of.of(0)), bytes_of(before.view()));
  // A failed take removed nothing: the steps find the failure again and name it.
  if (!taken.ok()) return take_in_steps(storage, keys_of);
  if (!taken.value()) return unexpected(EngineError::invalid_offset("Tried to retrieve message with invalid offset"));
  return as_text(std::move(taken.value()->second));
}

}  // namespace tallowbrine::engine
