#include "relay_service.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "auth/auth_service.h"
#include "faulty_db.h"
#include "keys/topic.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "tasks/cron_queue.h"
#include "temp_db.h"

namespace tallowbrine {
namespace {

using boost::beast::http::verb;
using runtime::Task;

TEST(RelayTopicFromPath, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/orders", "orders"}, {"/a/b", "a-b"}, {"//x", "-x"}, {"/%2F", "%2F"}, {"/", ""}, {"/a-b", "a-b"},
  };
  for (const auto& [path, topic] : cases) EXPECT_EQ(topic_from_path(path), topic) << path;
}

// A body that fails after its first frame, as a client vanishing mid-body does; with a
// declared length, one whose read into its buffer fails that way.
class FailingBody final : public http::BodySource {
 public:
  explicit FailingBody(std::optional<std::uint64_t> declared = std::nullopt) : declared_(declared) {}

  boost::asio::awaitable<http::BodyChunk> next_chunk() override {
    if (calls_++ == 0) co_return http::BodyChunk{"part", {}};
    co_return http::BodyChunk{"", boost::asio::error::connection_reset};
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  boost::asio::awaitable<boost::system::error_code> read_exact(std::span<char>) override {
    co_return boost::asio::error::connection_reset;
  }

 private:
  std::optional<std::uint64_t> declared_;
  int calls_ = 0;
};

// A declared body that arrives only once `arrive` is stopped.
class HeldBody final : public http::BodySource {
 public:
  HeldBody(std::string bytes, runtime::StopContext arrive) : bytes_(std::move(bytes)), arrive_(std::move(arrive)) {}

  boost::asio::awaitable<http::BodyChunk> next_chunk() override { co_return http::BodyChunk{}; }
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }
  boost::asio::awaitable<boost::system::error_code> read_exact(std::span<char> into) override {
    co_await arrive_.wait();
    std::copy(bytes_.begin(), bytes_.end(), into.begin());
    co_return boost::system::error_code();
  }

 private:
  std::string bytes_;
  runtime::StopContext arrive_;
};

http::HttpRequest request_of(verb method, std::string target, std::string body = {}) {
  http::HttpRequest request;
  request.method = method;
  request.method_text = std::string(boost::beast::http::to_string(method));
  request.target = std::move(target);
  request.body = http::HttpBody(std::move(body));
  return request;
}

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    state_.emplace(SharedState{db_.storage(), std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()});
    runtime_.emplace(2);
    // Fills the slot with test settings, so the process environment is never read.
    auto service = runtime_->block_on(get_auth_service(*state_, AuthSettings{std::nullopt, "relay-test-secret"}));
    ASSERT_TRUE(service.ok());
    service_.emplace(std::move(service).value());
  }
  void TearDown() override {
    service_.reset();
    runtime_->shutdown();
    runtime_.reset();
    state_.reset();
  }

  http::HttpResponse call(verb method, std::string target, std::string body = {}) {
    return call(request_of(method, std::move(target), std::move(body)));
  }
  http::HttpResponse call(http::HttpRequest request) { return call_on(*state_, std::move(request)); }
  http::HttpResponse call_on(const SharedState& state, http::HttpRequest request) {
    RelayService relay(state);
    return runtime_->block_on(relay.call(std::move(request)));
  }
  void allow_anonymous_create() {
    auto added = runtime_->block_on(service_->add_policy(User::admin(), User::anonymous(),
                                                         Object::any_topic(std::string(keys::kDefaultNamespace)),
                                                         Action::Create));
    ASSERT_TRUE(added.ok());
  }

  testing::TempDb db_{"relay_service_test"};
  std::optional<SharedState> state_;
  std::optional<runtime::Runtime> runtime_;
  std::optional<AuthService> service_;
};

void expect_response(const http::HttpResponse& response, unsigned status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body_bytes(), body);
  EXPECT_TRUE(response.headers.empty());
}

TEST_F(RelayServiceTest, PostThenGetRoundTrips) {
  expect_response(call(verb::post, "/orders", "hello"), 403, "Authorisation error: Not allowed to create topic");
  allow_anonymous_create();
  expect_response(call(verb::post, "/orders?x=1", "hello"), 200, "");
  expect_response(call(verb::post, "/orders", "world"), 200, "");
  expect_response(call(verb::get, "/orders"), 200, "hello");
  expect_response(call(verb::get, "/orders?y"), 200, "world");
  expect_response(call(verb::get, "/orders"), 200, "");
  // "/a/b" and "/a-b" are one topic; "/" is the empty topic.
  expect_response(call(verb::post, "/a/b", "ab"), 200, "");
  expect_response(call(verb::get, "/a-b"), 200, "ab");
  expect_response(call(verb::post, "/", "root"), 200, "");
  expect_response(call(verb::post, "/", "root2"), 200, "");
  expect_response(call(verb::get, "/"), 200, "root");
  expect_response(call(verb::get, "/"), 200, "root2");
}

TEST_F(RelayServiceTest, RefusalsStoreNothing) {
  allow_anonymous_create();
  struct Case {
    verb method;
    std::string target;
    std::string body;
    unsigned status;
    std::string_view answer;
  };
  const Case cases[] = {
      {verb::put, "/t", "x", 405, "Method not allowed"},
      {verb::delete_, "/t", "", 405, "Method not allowed"},
      {verb::head, "/t", "", 405, "Method not allowed"},
      {verb::options, "*", "", 405, "Method not allowed"},
      {verb::connect, "host:443", "", 405, "Method not allowed"},
      {verb::post, "/t", "\xC3\x28", 400, "Invalid request: Invalid UTF-8 in body"},
      {verb::post, "*", "x", 400, http::kTargetNotAbsolutePath},
      {verb::post, "/\xFF", "x", 400, http::kTargetNotUtf8},
      {verb::get, "host:80", "", 400, http::kTargetNotAbsolutePath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_response(call(c.method, c.target, c.body), c.status, c.answer);
  }
  expect_response(call(verb::get, "/t"), 200, "");

  for (std::optional<std::uint64_t> declared : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(10)}) {
    FailingBody source(declared);
    http::HttpRequest request;
    request.method = verb::post;
    request.target = "/t";
    request.body = http::HttpBody(source);
    expect_response(call(std::move(request)), 400, "Invalid request: The incoming stream did not complete the body");
    expect_response(call(verb::get, "/t"), 200, "");
  }
}

// As the connection driver calls it, the service counts each request from its start until
// its response is produced, so that a shutdown waits for it.
TEST_F(RelayServiceTest, TheDriversServiceCountsARequestUntilItsResponse) {
  allow_anonymous_create();
  auto requests = std::make_shared<runtime::InFlight>();
  const http::HttpService service = RelayService(*state_).as_service(requests);
  runtime::StopHandle arrive;
  HeldBody source("held", arrive.context());
  http::HttpRequest request = request_of(verb::post, "/t");
  request.body = http::HttpBody(source);
  // Counted from the call on, before the task it gives has run at all.
  auto pending = service(std::move(request));
  EXPECT_EQ(requests->count(), 1u);
  std::optional<http::HttpResponse> response;
  runtime::JoinHandle call =
      runtime::spawn(runtime_->executor(), [&]() -> Task<void> { response.emplace(co_await std::move(pending)); });
  // Still counted while the body is awaited.
  for (int i = 0; i < 50 && !call.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(call.is_finished());
  EXPECT_EQ(requests->count(), 1u);
  arrive.stop();
  runtime_->block_on([](runtime::JoinHandle joined) -> Task<void> { co_await joined.join(); }(call));
  ASSERT_TRUE(response);
  expect_response(*response, 200, "");
  EXPECT_EQ(requests->count(), 0u);

  // Without a counter the service answers alike.
  const http::HttpService uncounted = RelayService(*state_).as_service();
  const auto taken = runtime_->block_on(uncounted(request_of(verb::get, "/t")));
  expect_response(taken, 200, "held");
}

// Access control that cannot be built (here: the stored admin credential holds another password
// than the setting) fails every relay request alike, and nothing is taken or stored.
TEST_F(RelayServiceTest, AccessControlThatCannotBeBuiltAnswers500ToEveryRequest) {
  allow_anonymous_create();
  expect_response(call(verb::post, "/kept", "before"), 200, "");
  ASSERT_TRUE(runtime_->block_on(service_->create_user("admin", "the stored password")).ok());
  const SharedState restarted{db_.storage(), std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()};
  auto refused = runtime_->block_on(get_auth_service(restarted, AuthSettings{"another password", "relay-test-secret"}));
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error(), "User already exists");
  for (verb method : {verb::get, verb::post, verb::get}) {
    SCOPED_TRACE(boost::beast::http::to_string(method));
    expect_response(call_on(restarted, request_of(method, "/kept", "after")), 500,
                    "Internal engine error: Failed to check authorisation");
  }
  expect_response(call(verb::get, "/kept"), 200, "before");
  expect_response(call(verb::get, "/kept"), 200, "");
}

// A GET whose take fails answers the storage error, as a POST does; the message stays. Only an
// empty topic is answered 200 with an empty body.
TEST(RelayServiceStorage, AFailedTakeIsAStorageErrorNotAnEmptyTopic) {
  testing::FaultyDb db;
  ASSERT_TRUE(db.ok());
  runtime::Runtime rt(1);
  auto state = [&db] { return SharedState{db.storage(), std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()}; };
  auto call = [&rt](const SharedState& on, verb method, std::string target, std::string body = {}) {
    RelayService relay(on);
    return rt.block_on(relay.call(request_of(method, std::move(target), std::move(body))));
  };
  {
    SharedState relay = state();
    auto service = rt.block_on(get_auth_service(relay, AuthSettings{std::nullopt, "relay-test-secret"}));
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(
        rt.block_on(service->add_policy(User::admin(), User::anonymous(),
                                        Object::any_topic(std::string(keys::kDefaultNamespace)), Action::Create))
            .ok());
    for (const char* body : {"one", "two"}) expect_response(call(relay, verb::post, "/t", body), 200, "");
    // A read soon after a split may still hoist the root or teach a parent, both writes: one
    // read over the whole tree does that before the fault.
    ASSERT_TRUE(db.storage().scan({}, {}, 1000).ok());

    db.fail_writes();
    expect_response(call(relay, verb::get, "/t"), 500, "Storage engine error: Failed to remove message");
    db.heal();
    expect_response(call(relay, verb::get, "/t"), 200, "one");
  }
  // Opened again, every page waits on disk: the read itself fails.
  db.reopen();
  SharedState relay = state();
  ASSERT_TRUE(rt.block_on(get_auth_service(relay, AuthSettings{std::nullopt, "relay-test-secret"})).ok());
  db.fail_reads();
  expect_response(call(relay, verb::get, "/t"), 500, "Storage engine error: Failed to get message");
  db.heal();
  expect_response(call(relay, verb::get, "/t"), 200, "two");
  expect_response(call(relay, verb::get, "/t"), 200, "");
}

}  // namespace
}  // namespace tallowbrine
