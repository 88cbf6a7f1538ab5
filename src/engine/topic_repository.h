#pragma once
// The topic engine's steps on storage: appending a message under the topic's next offset
// (creating the topic on its first message) and taking the topic's lowest-numbered message.
//
// No lock is held across the steps; concurrent posts and takes on one topic stay correct
// because every write that could collide is a compare-and-swap against absence:
// - a message is written only where its key is absent; a post that loses the offset race
//   reads the last offset again and retries, so no acknowledged message is overwritten;
// - a new topic's owner rights are stored before its marker, so whoever sees a marker also
//   sees its owner's rights, and a creation whose grants fail leaves no marker behind;
// - a take that loses the remove race to another take looks again, so it does not answer
//   "no message" while messages remain; each message is still handed out at most once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/object.h"
#include "auth/user.h"
#include "engine/engine_error.h"
#include "result/expected.h"
#include "runtime/runtime.h"
#include "storage/vorl.h"

namespace tallowbrine::engine {

// What the topic engine asks of access control.
class TopicAccess {
 public:
  virtual ~TopicAccess() = default;
  // Whether `user` may do `action` on `object`; a failure text when it cannot be decided.
  // The check may read `user` and `object` until it has finished.
  virtual runtime::Task<Expected<bool, std::string>> authorize(const User& user, const Object& object,
                                                               Action action) const = 0;
  // The same answer when it can be had without a wait; none when the check must wait (the
  // engine then awaits `authorize`). A check answered here costs a post no coroutine.
  virtual std::optional<Expected<bool, std::string>> try_authorize(const User& /*user*/, const Object& /*object*/,
                                                                   Action /*action*/) const {
    return std::nullopt;
  }
  // Stores the rule (subject, object, action) with `actor` as the granting user. A rule that
  // is already stored counts as success.
  virtual runtime::Task<Expected<void, std::string>> grant(const User& actor, const User& subject,
                                                           const Object& object, Action action) const = 0;
};

// The rights a topic's creator gets, in the order they are granted.
inline constexpr Action kOwnerActions[] = {Action::Read, Action::Update, Action::Delete,
                                           Action::List, Action::Rename, Action::Write};

// A post that keeps losing the offset race gives up after this many attempts. Every lost
// attempt means another post to the topic succeeded, so this is reached only under a
// storm of posts far beyond any connection count we serve.
inline constexpr std::size_t kPostAttempts = 10000;
// A take that keeps losing the remove race gives up after this many attempts and answers
// as for an empty topic; each lost attempt means another take got a message. Like a post's,
// the bound is far beyond what concurrent takes can cost a slow one: with a few dozen
// takers on one topic, a taker whose thread is descheduled may lose every race until the
// others stop, and giving up then would leave a message behind with "no message".
inline constexpr std::size_t kTakeAttempts = 10000;

// Fixed texts of the errors below that the error table does not name elsewhere.
inline constexpr std::string_view kInvalidTopicName = "Invalid topic name";
inline constexpr std::string_view kOffsetsExhausted = "No offset left in the topic";
inline constexpr std::string_view kAuthorisationFailed = "Failed to check authorisation";

// Appends `body` to `topic` of namespace `ns` as `user`; the new message's offset.
// A topic holding '/' (which access control refuses as a topic name) is InvalidRequest
// before anything is read or written. A post to a topic that holds messages costs one
// write check, one look-up of the last offset and the write; the marker is read only when
// the topic has no message (or the write check refused).
runtime::Task<Expected<std::uint64_t, EngineError>> post_message(const storage::Storage& storage,
                                                                 const TopicAccess& access, std::string_view ns,
                                                                 std::string topic, vorl::SharedBytes body,
                                                                 const User& user);
// The same post made at once, on the calling thread, when none of it has to wait: the write
// check is answered at once and allows, and the topic exists. None otherwise, with nothing
// written; the caller then awaits post_message, which makes the whole post. A post to an
// existing topic then costs no coroutine.
std::optional<Expected<std::uint64_t, EngineError>> post_message_at_once(const storage::Storage& storage,
                                                                         const TopicAccess& access, std::string_view ns,
                                                                         std::string_view topic,
                                                                         const vorl::SharedBytes& body,
                                                                         const User& user);
// The same for a body held as a text (copied once into the engine's string).
runtime::Task<Expected<std::uint64_t, EngineError>> post_message(const storage::Storage& storage,
                                                                 const TopicAccess& access, std::string_view ns,
                                                                 std::string topic, std::string body,
                                                                 const User& user);

// Takes the lowest-numbered message of `topic`: its text (invalid UTF-8 replaced by U+FFFD),
// InvalidOffset when the topic has none (or every attempt lost to other takes), or the
// StorageEngineError of a failed read or remove. Needs no right and never suspends.
Expected<std::string, EngineError> take_next_message(const storage::Storage& storage, std::string_view ns,
                                                     std::string_view topic);
// The same with the text as the stored value itself when it is valid UTF-8 (no copy of its
// bytes, however large), else as the replaced text.
Expected<vorl::SharedBytes, EngineError> take_next_value(const storage::Storage& storage, std::string_view ns,
                                                        std::string_view topic);

// The offset that the key found below a topic's highest message key says the topic
// ends at: 0 when the key lies outside the topic's message keys. Reads the 8 bytes after
// the topic's message-key prefix, so it serves the empty topic too.
std::uint64_t last_offset_of(std::string_view ns, std::string_view topic, std::string_view found_key);

}  // namespace tallowbrine::engine
