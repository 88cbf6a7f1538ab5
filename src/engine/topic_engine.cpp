#include "engine/topic_engine.h"

#include <utility>

#include "engine/keys/topic.h"
#include "engine/topic_repository.h"
#include "logging.h"

namespace tallowbrine::engine {

namespace {

// STAND-IN until the access-control service lands: the admin user may do everything and
// nobody else anything, which is what a fresh database grants. Replaced by the adapter
// over AuthService.
class StandInAccess final : public TopicAccess {
 public:
  runtime::Task<Expected<bool, std::string>> authorize(const User& user, const Object&, Action) const override {
    co_return user.kind() == User::Kind::Admin;
  }
  runtime::Task<Expected<void, std::string>> grant(const User&, const User&, const Object&, Action) const override {
    co_return Expected<void, std::string>();
  }
};

}  // namespace

runtime::Task<Expected<std::uint64_t, EngineError>> post_message(std::string topic, std::string body, User user,
                                                                 SharedState state) {
  StandInAccess access;
  co_return co_await engine::post_message(state.database, access, keys::kDefaultNamespace, std::move(topic),
                                          std::move(body), user);
}

runtime::Task<std::optional<std::string>> get_next_message(std::string topic, SharedState state) {
  auto taken = take_next_message(state.database, keys::kDefaultNamespace, topic);
  if (!taken.ok()) {
    TB_ERROR("tallowbrine::engine", "Error getting next message: {}", taken.error().debug());
    co_return std::nullopt;
  }
  co_return std::move(taken).value();
}

}  // namespace tallowbrine::engine
