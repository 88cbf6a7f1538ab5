/*
 * Lets a test drive admin code without a server: make_request builds the input, run_task blocks
 * until the handler's coroutine ends, and header_of reads the answer. Behind the handler stands
 * FakeAuth, which keeps everything in memory, or a real database from TempStorage. FakeAuth's
 * calls change its rules and its record under one mutex, so a test that reads the public members
 * directly should do so after run_task has returned.
 */
#pragma once
// Test support for the admin interface: an access-control double and request helpers.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "admin/admin_auth.h"
#include "shared_state.h"
#include "storage/vorl.h"
#include "vorl/config.h"
#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin::testing {

// Tokens are "tok." + the user name; passwords and rules are kept in memory. Every call is
// recorded so tests can tell what was (not) asked.
class FakeAuth final : public AdminAuth {
 public:
  // Read without the mutex, so add users before a task starts, not while one runs.
  std::map<std::string, std::string> passwords{{"admin", "secret"}};
  // Mutable because the interface's methods are const. Being a set, it also detects a repeated
  // grant.
  mutable std::set<std::tuple<std::string, std::string, Action>> rules;
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  // When set, every rights check fails with this text.
  std::optional<std::string> authorize_failure;

  // The arguments are taken by value so that they stay alive in the coroutine's frame.
  runtime::Task<Expected<std::string, std::string>> authenticate(std::string user, std::string password) const override {
    note("authenticate " + user + ":" + password);
    auto found = passwords.find(user);
    if (found == passwords.end()) co_return unexpected(std::string("User not found"));
    if (found->second != password) co_return unexpected(std::string("Invalid password"));
    co_return "tok." + user;
  }
  runtime::Task<Expected<std::string, std::string>> validate_token(std::string token) const override {
    note("validate " + token);
    if (token.rfind("tok.", 0) != 0) co_return unexpected(std::string("Invalid JWT"));
    // "tok.admin" gives "admin"; a bare "tok." passes with an empty name, which lets tests reach
    // the check for empty users.
    co_return token.substr(4);
  }
  runtime::Task<Expected<bool, std::string>> authorize(User user, Object object, Action action) const override {
    note("authorize " + subject_of(user) + " " + policy_object_text(object) + " " + std::string(action_text(action)));
    // A check that fails is an error; a refusal is the value false.
    if (authorize_failure) co_return unexpected(*authorize_failure);
    co_return allowed(user, object, action);
  }
  runtime::Task<Expected<void, std::string>> add_policy(User actor, User subject, Object object,
                                                        Action action) const override {
    note("add_policy " + subject_of(actor) + " " + subject_of(subject) + " " + policy_object_text(object) + " " +
         std::string(action_text(action)));
    // An actor other than the admin can pass on only a right he holds himself. This must come
    // before the lock below, because allowed takes the same mutex, which is not recursive.
    if (!allowed(actor, object, action)) co_return unexpected(std::string("Actor not allowed to add permission"));
    std::lock_guard lock(mutex);
    if (!rules.emplace(subject_of(subject), policy_object_text(object), action).second) {
      co_return unexpected(std::string("Failed to add policy because of engine logic"));
    }
    co_return Expected<void, std::string>();
  }

  std::vector<std::string> take_calls() const {
    std::lock_guard lock(mutex);
    // Empties the record, so the next call returns only what came after this one.
    return std::exchange(calls, {});
  }

 private:
  static std::string subject_of(const User& user) {
    auto text = user_text(user);
    // A user without a valid text is recorded as its error in angle brackets.
    return text.ok() ? text.value() : "<" + text.error() + ">";
  }
  bool allowed(const User& user, const Object& object, Action action) const {
    if (user.kind() == User::Kind::Admin) return true;
    std::lock_guard lock(mutex);
    // Matches the exact triple: a rule for "topic-any" does not cover a single topic here.
    return rules.count({subject_of(user), policy_object_text(object), action}) > 0;
  }
  void note(std::string call) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

inline http::HttpRequest make_request(boost::beast::http::verb method, std::string target,
                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                      std::string body = {}) {
  http::HttpRequest request;
  request.method = method;
  request.method_text = std::string(boost::beast::http::to_string(method));
  request.target = std::move(target);
  for (const auto& [name, value] : headers) request.headers.insert(name, value);
  request.body = http::HttpBody(std::move(body));
  return request;
}

// A fresh database in a directory of its own, removed with the object.
class TempStorage {
 public:
  TempStorage() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("admin_test." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    // A process id can come round again, and a directory left under the same name would bring its
    // old data into the test.
    std::filesystem::remove_all(dir_);
    vorl::Config config;
    config->path = dir_;
    auto db = vorl::config_open(config);
    if (!db.ok()) throw std::runtime_error(db.error().debug());
    storage_.emplace(std::move(db).value());
  }
  ~TempStorage() {
    // The database must be closed before its files are removed; left to the member's own
    // destructor, it would close after.
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }
  const storage::Storage& storage() const { return *storage_; }
  // The other two members are null, so this suits only code that does not use them.
  SharedState shared_state() const { return SharedState{*storage_, nullptr, nullptr}; }

 private:
  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
};

// Runs a task to its end on a runtime of its own.
template <typename T>
T run_task(runtime::Task<T> task) {
  // A static in a template exists once per T, so tasks with the same result type share a runtime.
  static runtime::Runtime runtime(2);
  return runtime.block_on(std::move(task));
}

inline std::string header_of(const http::HttpResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.headers) {
    if (field == name) return value;
  }
  // Tells a missing header from an empty one.
  return "<absent>";
}

}  // namespace tallowbrine::admin::testing
