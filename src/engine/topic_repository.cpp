#include "engine/topic_repository.h"

#include <limits>
#include <optional>

#include "keys/topic.h"
#include "logging.h"
#include "text/debug_quote.h"
#include "text/utf8.h"

namespace tallowbrine::engine {

namespace {

constexpr const char* kTarget = "tallowbrine::engine::topic_repository";
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kOffsetBytes = 8;

using storage::bytes_of;
using storage::text_of;

std::string message_prefix(std::string_view ns, std::string_view topic) {
  std::string key = keys::message_key(ns, topic, 0);
  key.resize(key.size() - kOffsetBytes);
  return key;
}

// Whether `key` lies between the topic's keys for offsets 0 and 2^64-1 (both included).
bool within_topic(std::string_view ns, std::string_view topic, std::string_view key) {
  return key >= keys::message_key(ns, topic, 0) && key <= keys::message_key(ns, topic, kMaxOffset);
}

// Stores the owner rights, then the marker: a post that finds the marker can rely on them.
runtime::Task<Expected<void, EngineError>> create_topic(const storage::Storage& storage, const TopicAccess& access,
                                                        std::string_view ns, const std::string& topic,
                                                        const std::string& marker, const User& user) {
  // Creation is asked of the anonymous user whoever posts: the right is the namespace's.
  auto may_create = co_await access.authorize(User::anonymous(), Object::any_topic(std::string(ns)), Action::Create);
  if (!may_create.ok()) {
    TB_ERROR(kTarget, "Failed to check authorisation: {}", debug_quote_text(may_create.error()));
    co_return unexpected(EngineError::internal_engine_error(kAuthorisationFailed));
  }
  if (!may_create.value()) co_return unexpected(EngineError::authorisation_error("Not allowed to create topic"));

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

}  // namespace

std::uint64_t last_offset_of(std::string_view ns, std::string_view topic, std::string_view found_key) {
  if (!within_topic(ns, topic, found_key)) return 0;
  // Inside the range every key begins with the prefix and holds 8 bytes after it.
  std::string_view offset = found_key.substr(message_prefix(ns, topic).size(), kOffsetBytes);
  std::uint64_t value = 0;
  for (char c : offset) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(const storage::Storage& storage,
                                                                 const TopicAccess& access, std::string_view ns,
                                                                 std::string topic, std::string body,
                                                                 const User& user) {
  if (topic.find('/') != std::string::npos) co_return unexpected(EngineError::invalid_request(kInvalidTopicName));

  const std::string marker = keys::topic_key(ns, topic);
  auto found = storage.get(bytes_of(marker));
  if (!found.ok()) co_return unexpected(EngineError::internal_engine_error(found.error()));
  if (!found.value()) {
    auto created = co_await create_topic(storage, access, ns, topic, marker, user);
    if (!created.ok()) co_return unexpected(std::move(created).error());
  }

  auto may_write = co_await access.authorize(user, Object::topic(std::string(ns), topic), Action::Write);
  if (!may_write.ok()) {
    TB_ERROR(kTarget, "Failed to check authorisation: {}", debug_quote_text(may_write.error()));
    co_return unexpected(EngineError::internal_engine_error(kAuthorisationFailed));
  }
  if (!may_write.value()) co_return unexpected(EngineError::authorisation_error("Not allowed to post"));

  const std::string highest = keys::message_key(ns, topic, kMaxOffset);
  for (std::size_t attempt = 0; attempt < kPostAttempts; ++attempt) {
    auto last = storage.get_lt(bytes_of(highest));
    if (!last.ok()) co_return unexpected(EngineError::internal_engine_error("Failed"));
    std::uint64_t last_offset = last.value() ? last_offset_of(ns, topic, text_of(last.value()->first)) : 0;
    // The key below the highest one is at most 2^64-2, so this cannot overflow.
    std::uint64_t offset = last_offset + 1;

    const std::string key = keys::message_key(ns, topic, offset);
    auto written = storage.insert_compare(bytes_of(key), std::nullopt, bytes_of(body));
    if (written.ok()) co_return offset;
    if (written.error() != storage::kCompareMismatch) {
      TB_ERROR(kTarget, "Failed to insert message: {}", debug_quote_text(written.error()));
      co_return unexpected(EngineError::storage_engine_error("Failed to insert message"));
    }
    // Taken by a concurrent post. The highest offset holding a message is the one case
    // where reading again finds the same offset.
    if (offset == kMaxOffset) co_return unexpected(EngineError::storage_engine_error(kOffsetsExhausted));
  }
  TB_ERROR(kTarget, "Failed to insert message: {}", debug_quote_text("lost the offset race too often"));
  co_return unexpected(EngineError::storage_engine_error("Failed to insert message"));
}

Expected<std::string, EngineError> take_next_message(const storage::Storage& storage, std::string_view ns,
                                                     std::string_view topic) {
  const std::string lowest = keys::message_key(ns, topic, 0);
  for (std::size_t attempt = 0; attempt < kTakeAttempts; ++attempt) {
    auto next = storage.get_gt(bytes_of(lowest));
    if (!next.ok()) {
      TB_ERROR(kTarget, "Failed to get message: {}", debug_quote_text(next.error()));
      return unexpected(EngineError::storage_engine_error("Failed to get message"));
    }
    if (!next.value() || !within_topic(ns, topic, text_of(next.value()->first))) {
      return unexpected(EngineError::invalid_offset("Tried to retrieve message with invalid offset"));
    }
    auto removed = storage.remove(next.value()->first);
    if (!removed.ok()) {
      TB_ERROR(kTarget, "Failed to remove message: {}", debug_quote_text(removed.error()));
      return unexpected(EngineError::storage_engine_error("Failed to remove message"));
    }
    // Another take got it first: the next message, if any, is ours to try.
    if (!removed.value()) continue;
    return utf8_lossy(text_of(*removed.value()));
  }
  // Every attempt lost to another take: nothing failed, there is just no message for this one.
  return unexpected(EngineError::invalid_offset("Tried to retrieve message with invalid offset"));
}

}  // namespace tallowbrine::engine
