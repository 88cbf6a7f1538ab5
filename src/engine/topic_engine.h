#pragma once
// The relay's two operations on topics of the default namespace: appending a message and
// taking the next one. The steps are in topic_repository.h; these entry points fix the
// namespace and obtain the authorisation service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/user.h"
#include "engine/engine_error.h"
#include "result/expected.h"
#include "runtime/runtime.h"
#include "shared_state.h"

namespace tallowbrine::engine {

// Appends `body` to `topic` as `user`, creating the topic on its first message (which needs
// the anonymous user's right to create topics, and grants `user` the owner rights); the new
// message's offset. Every failure is an EngineError; nothing acknowledged is overwritten.
runtime::Task<Expected<std::uint64_t, EngineError>> post_message(std::string topic, std::string body, User user,
                                                                 SharedState state);
// The same with the body already in the engine's string, which is stored as it is. The
// task reads `state` where it is: the caller keeps it until the task has completed (a
// request then costs no reference counts of the shared parts).
runtime::Task<Expected<std::uint64_t, EngineError>> post_message(std::string topic, vorl::SharedBytes body, User user,
                                                                 const SharedState& state);

// The same post made at once, on the calling thread, when access control is built and none
// of the post has to wait (see the repository's post_message_at_once); none otherwise, with
// nothing written, when the caller awaits post_message. Saves a post its coroutines.
std::optional<Expected<std::uint64_t, EngineError>> post_message_at_once(std::string_view topic,
                                                                         const vorl::SharedBytes& body,
                                                                         const User& user, const SharedState& state);

// Takes the topic's lowest-numbered message and hands back its text; none when the topic
// has no message. Needs no right. A take that failed, the storage's failure or access
// control that cannot be built, is the error (logged at error level); the message stays.
runtime::Task<Expected<std::optional<std::string>, EngineError>> get_next_message(std::string topic, SharedState state);
// The same with the text as the stored value itself (see take_next_value): no copy of it.
// Reads `state` where it is, as the post above does.
runtime::Task<Expected<std::optional<vorl::SharedBytes>, EngineError>> take_message(std::string topic,
                                                                                    const SharedState& state);
// The same take made at once, on the calling thread, once access control has been built
// (the take itself never waits); none before, when the caller awaits take_message, which
// builds it. Saves a take its coroutine.
std::optional<Expected<std::optional<vorl::SharedBytes>, EngineError>> take_message_at_once(std::string_view topic,
                                                                                            const SharedState& state);

}  // namespace tallowbrine::engine
