#include "tasks/cron_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/base64.h"
#include "engine/topic_engine.h"
#include "engine/topic_repository.h"
#include "eventually.h"
#include "keys/topic.h"
#include "log_capture.h"
#include "runtime/blocking.h"
#include "runtime/interval_timer.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "tasks/cron_queue.h"
#include "tasks/url_fetch.h"
#include "temp_db.h"
#include "vorl/log.h"

namespace tallowbrine {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using engine::CronSteps;
using engine::EngineError;

// A tiny HTTP/1 server on loopback, one connection at a time: it reads a request head,
// records it, and writes the raw answer its handler gives (the handler may block).
class TinyServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  static std::string answer(int status, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
  }
  static std::string path_of(const std::string& head) {
    const auto start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string out = handler_(head);
      std::size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

std::string header_of(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  const auto start = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

using testing::LogCapture;

UtcDateTime at(const char* iso_date, nanoseconds since_midnight = {}) {
  int y = 0, mo = 0, d = 0;
  std::sscanf(iso_date, "%d-%d-%d", &y, &mo, &d);
  return UtcDateTime{sys_days{year{y} / mo / d}} + since_midnight;
}

CronSchedule every_second() { return *CronSchedule::from_sets(CronFieldSets::all()); }

}  // namespace

namespace engine {
// Lets everyone do everything: for setting up a topic before the test.
class PermissiveAccess final : public TopicAccess {
 public:
  runtime::Task<Expected<bool, std::string>> authorize(const User&, const Object&, Action) const override {
    co_return true;
  }
  runtime::Task<Expected<void, std::string>> grant(const User&, const User&, const Object&, Action) const override {
    co_return Expected<void, std::string>();
  }
};
}  // namespace engine

namespace {

struct Post {
  std::string topic;
  std::string body;
  User user;
};

class CronTaskTest : public ::testing::Test {
 protected:
  explicit CronTaskTest(std::size_t workers = 2) : rt_(workers) {}

  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    state_.emplace(SharedState{db_.storage(), std::make_shared<AuthSlot>(), std::make_shared<CronQueue>()});
    steps_.now = [this] {
      ++clock_reads_;
      return UtcDateTime{nanoseconds{clock_ns_.load()}};
    };
    steps_.post = [this](std::string topic, std::string body, User user,
                         SharedState) -> runtime::Task<Expected<std::uint64_t, EngineError>> {
      std::lock_guard lock(mutex_);
      if (refuse_posts_) co_return unexpected(EngineError::authorisation_error("Not allowed"));
      posts_.push_back({std::move(topic), std::move(body), std::move(user)});
      co_return next_offset_++;
    };
  }
  void TearDown() override { state_.reset(); }

  void set_clock(UtcDateTime t) { clock_ns_ = t.time_since_epoch().count(); }
  UtcDateTime clock() const { return UtcDateTime{nanoseconds{clock_ns_.load()}}; }

  void push(std::string name, UtcDateTime next, std::string url, std::string topic = "news",
            CronSchedule expression = every_second()) {
    auto guard = state_->cron_queue->try_lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push(CronCommand{std::move(name), next, std::move(url), std::move(expression), std::move(topic)});
  }
  std::vector<CronCommand> queued() {
    auto guard = state_->cron_queue->try_lock();
    EXPECT_TRUE(guard.has_value()) << "the tick left the queue locked";
    if (!guard) return {};
    return (*guard)->entries();
  }

  runtime::JoinHandle start_tick() {
    return runtime::spawn(rt_.executor(), [this]() -> runtime::Task<void> {
      co_await engine::run_due_crons(*state_, steps_);
    });
  }
  void tick() {
    auto handle = start_tick();
    ASSERT_EQ(rt_.block_on(handle.join()), runtime::TaskOutcome::Returned);
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  runtime::Runtime rt_;
  testing::TempDb db_{"cron_task_test"};
  std::optional<SharedState> state_;
  CronSteps steps_;
  std::atomic<std::int64_t> clock_ns_{at("2025-03-01", 8h + 30min + 500ms).time_since_epoch().count()};
  std::atomic<int> clock_reads_{0};
  std::mutex mutex_;
  bool refuse_posts_ = false;
  std::uint64_t next_offset_ = 17;
  std::vector<Post> posts_;
};

TEST_F(CronTaskTest, AnEmptyQueueReadsNoClockAndLogsNothing) {
  LogCapture log;
  tick();
  EXPECT_EQ(clock_reads_.load(), 0);
  EXPECT_TRUE(log.records().empty()) << log.all();
  EXPECT_TRUE(queued().empty());
}

TEST_F(CronTaskTest, DueBodiesLandInTheirTopicsEarliestFirst) {
  TinyServer server([](const std::string& head) {
    const std::string path = TinyServer::path_of(head);
    if (path == "/ok") return TinyServer::answer(200, "fresh news");
    if (path == "/missing") return TinyServer::answer(404, "not here");
    return TinyServer::answer(500, "");
  });
  const UtcDateTime now = clock();
  // Pushed out of order; they run by their times.
  push("second", now - 2ns, server.base() + "/missing", "misses");
  push("third", now - 1ns, server.base() + "/empty", "empties");
  push("first", now - 1s, server.base() + "/ok", "news");
  LogCapture log;
  tick();

  const auto got = posts();
  ASSERT_EQ(got.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {{"news", "fresh news"}, {"misses", "not here"}, {"empties", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].topic, expected[i].first);
    EXPECT_EQ(got[i].body, expected[i].second);
    EXPECT_EQ(got[i].user, User::admin());
  }
  for (const auto& head : server.heads()) {
    EXPECT_EQ(head.rfind("GET ", 0), 0u) << head;
    EXPECT_EQ(header_of(head, "accept"), "*/*");
    EXPECT_EQ(header_of(head, "authorization"), "");
  }

  // Each entry's two records in turn; the first shows the time at which it became due.
  const auto records = log.records();
  ASSERT_EQ(records.size(), 6u) << log.all();
  const char* names[] = {"first", "second", "third"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& executing = records[2 * i];
    const auto& next = records[2 * i + 1];
    EXPECT_EQ(executing.target, "tallowbrine::engine");
    EXPECT_EQ(executing.level, vorl::log::Level::Info);
    EXPECT_EQ(executing.message.rfind("Executing cron: CronCommand { name: \"" + std::string(names[i]) + "\"", 0), 0u)
        << executing.message;
    EXPECT_EQ(next.message, "Next execution: 2025-03-01T08:30:01Z, with sequence: " + std::to_string(17 + i));
  }
  EXPECT_NE(records[0].message.find("next_execution: 2025-03-01T08:29:59.500Z"), std::string::npos);

  // All three are back, each due at the first whole second after the clock.
  const auto back = queued();
  ASSERT_EQ(back.size(), 3u);
  for (const auto& e : back) EXPECT_EQ(e.next_execution, at("2025-03-01", 8h + 30min + 1s));
}

TEST_F(CronTaskTest, AnEntryAtTheClockReadingIsNotYetDue) {
  TinyServer server([](const std::string&) { return TinyServer::answer(200, "x"); });
  push("on-time", clock(), server.base() + "/");
  LogCapture log;
  tick();
  EXPECT_TRUE(posts().empty());
  EXPECT_TRUE(log.records().empty()) << log.all();
  ASSERT_EQ(queued().size(), 1u);

  set_clock(clock() + 1ns);
  tick();
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(CronTaskTest, UserInfoGoesAsBasicAndNeverIntoTheLog) {
  TinyServer server([](const std::string&) { return TinyServer::answer(200, "ok"); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string credentials;  // as decoded in the Basic header
  };
  const Case cases[] = {
      {"http://us%65r:p%40ss@" + host + "/a", "user:p@ss"},
      {"http:/user:hunter2@" + host + "/a", "user:hunter2"},
      {"http:///user:hunter2@" + host + "/a", "user:hunter2"},
      {"HTTP://user:hunter2@" + host, "user:hunter2"},
      {"http://user@" + host + "/a", "user:"},
  };
  const UtcDateTime now = clock();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    push("c" + std::to_string(i), now - nanoseconds(100 - static_cast<int>(i)), cases[i].url);
  }
  LogCapture log;
  tick();
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(header_of(heads[i], "authorization"), "Basic " + base64::encode_standard(cases[i].credentials)) << cases[i].url;
    EXPECT_EQ(heads[i].find("hunter2"), std::string::npos);
  }
  const std::string text = log.all();
  for (const char* secret : {"p%40ss", "p@ss", "hunter2"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("url: \"http:/user:***@" + host + "/a\""), std::string::npos) << text;
}

TEST_F(CronTaskTest, RedirectsStayOnHttpAndKeepCredentialsAtHome) {
  TinyServer other([](const std::string&) { return TinyServer::answer(200, "from the other host"); });
  std::string self;
  TinyServer server([&](const std::string& head) {
    const std::string path = TinyServer::path_of(head);
    if (path == "/away") return TinyServer::answer(302, "", "Location: " + other.base() + "/landed\r\n");
    if (path == "/ftp") return TinyServer::answer(302, "", "Location: ftp://127.0.0.1:1/x\r\n");
    if (path == "/file") return TinyServer::answer(302, "", "Location: file:///etc/hostname\r\n");
    if (path.rfind("/loop", 0) == 0) {
      const int n = std::stoi(path.substr(5));
      return n == 0 ? TinyServer::answer(200, "end of the chain")
                    : TinyServer::answer(302, "", "Location: /loop" + std::to_string(n - 1) + "\r\n");
    }
    return TinyServer::answer(404, "");
  });
  const std::string home = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port());
  const UtcDateTime now = clock();
  push("away", now - 6ns, home + "/away", "away");
  push("ftp", now - 5ns, server.base() + "/ftp", "ftp");
  push("file", now - 4ns, server.base() + "/file", "file");
  push("ten", now - 3ns, server.base() + "/loop10", "ten");
  push("eleven", now - 2ns, server.base() + "/loop11", "eleven");
  push("direct", now - 1ns, "file:///etc/hostname", "direct");
  LogCapture log;
  tick();

  const auto got = posts();
  ASSERT_EQ(got.size(), 2u) << log.all();
  EXPECT_EQ(got[0].topic, "away");
  EXPECT_EQ(got[0].body, "from the other host");
  EXPECT_EQ(got[1].topic, "ten");
  EXPECT_EQ(got[1].body, "end of the chain");
  ASSERT_EQ(other.heads().size(), 1u);
  EXPECT_EQ(header_of(other.heads()[0], "authorization"), "");
  EXPECT_EQ(header_of(server.heads()[0], "authorization"), "Basic " + base64::encode_standard("user:hunter2"));

  const std::string text = log.all();
  for (const char* name : {"ftp", "file", "eleven", "direct"}) {
    EXPECT_NE(text.find("Cron \"" + std::string(name) + "\" failed: the fetch failed: "), std::string::npos)
        << name << "\n" << text;
  }
  EXPECT_EQ(queued().size(), 6u);
}

TEST_F(CronTaskTest, AFailedStepIsLoggedAndTheEntryRescheduled) {
  TinyServer server([](const std::string& head) {
    if (TinyServer::path_of(head) == "/latin1") return TinyServer::answer(200, "caf\xe9");
    return TinyServer::answer(200, "fine");
  });
  // A port that nobody listens on: bind one, note it, close it.
  std::string closed;
  {
    TinyServer gone([](const std::string&) { return std::string(); });
    closed = gone.base() + "/";
  }
  struct Case {
    std::string name;
    std::string url;
    bool refuse_post;
    std::string why;
  };
  const Case cases[] = {
      {"unparsable", "not a url", false, "the URL does not parse: "},
      {"refused", closed, false, "the fetch failed: "},
      {"latin1", server.base() + "/latin1", false, "the body is not valid UTF-8"},
      {"denied", server.base() + "/", true, "the post was refused: AuthorisationError(\"Not allowed\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_posts_ = c.refuse_post;
    set_clock(clock() + 1s);
    push(c.name, clock() - 1ns, c.url);
    LogCapture log;
    tick();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u) << log.all();
    EXPECT_EQ(records[1].level, vorl::log::Level::Error);
    EXPECT_EQ(records[1].message.rfind("Cron \"" + c.name + "\" failed: " + c.why, 0), 0u) << records[1].message;
    // Back with its next time after the clock, so the tick ended instead of spinning.
    const auto back = queued();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_GT(back[0].next_execution, clock());
    EXPECT_EQ(records[2].message, "Next execution: " + date_time_debug(back[0].next_execution));
    auto guard = state_->cron_queue->try_lock();
    (void)(*guard)->pop();
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(CronTaskTest, EntriesThatComeDueAgainKeepOneTickGoing) {
  TinyServer server([](const std::string& head) { return TinyServer::answer(200, TinyServer::path_of(head)); });
  // Every reading moves the clock 0.6 s on while the posts last, as slow fetches would: each
  // entry is due again by the time the other one is done.
  std::atomic<bool> moving{true};
  steps_.now = [this, &moving] {
    if (moving) clock_ns_ += duration_cast<nanoseconds>(600ms).count();
    return clock();
  };
  auto post = steps_.post;
  steps_.post = [this, post, &moving](std::string topic, std::string body, User user,
                                      SharedState state) -> runtime::Task<Expected<std::uint64_t, EngineError>> {
    auto posted = co_await post(std::move(topic), std::move(body), std::move(user), std::move(state));
    if (posts().size() == 6) moving = false;
    co_return posted;
  };
  push("A", clock() - 2ns, server.base() + "/a");
  push("B", clock() - 1ns, server.base() + "/b");
  tick();
  std::string order;
  for (const auto& p : posts()) order += p.body;
  // By turns, all in one tick; once the clock stands, what is due still runs, then it ends.
  EXPECT_EQ(order.substr(0, 12), "/a/b/a/b/a/b");
  EXPECT_LE(order.size(), 16u);
}

TEST_F(CronTaskTest, AnEntryWithoutANextTimeIsDroppedAfterItsRun) {
  TinyServer server([](const std::string&) { return TinyServer::answer(200, "last one"); });
  CronFieldSets sets = CronFieldSets::all();
  sets.years = {2025};
  set_clock(at("2025-12-31", 23h + 59min + 59s + 200ms));
  push("final", clock() - 1s, server.base() + "/", "news", *CronSchedule::from_sets(sets));
  LogCapture log;
  tick();
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].body, "last one");
  EXPECT_TRUE(queued().empty());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u) << log.all();
  EXPECT_EQ(messages[1], "Cron \"final\" has no next execution and is dropped");
}

TEST_F(CronTaskTest, TheTopicEngineStoresTheBodiesUnderTheLoggedSequence) {
  TinyServer server([](const std::string& head) {
    return TinyServer::answer(200, TinyServer::path_of(head) == "/one" ? "first body" : "second body");
  });
  // The topic exists already: a fresh database lets nobody create one.
  const engine::PermissiveAccess everyone;
  auto created = rt_.block_on(engine::post_message(state_->database, everyone, keys::kDefaultNamespace, "news",
                                                   "made", User::admin()));
  ASSERT_TRUE(created.ok()) << created.error().debug();
  steps_.post = engine::default_cron_steps().post;
  push("one", clock() - 2ns, server.base() + "/one");
  push("two", clock() - 1ns, server.base() + "/two");
  LogCapture log;
  tick();
  // The settings warnings of access control's first build aside.
  std::vector<std::string> messages;
  for (const auto& r : log.records()) {
    if (r.target == "tallowbrine::engine") messages.push_back(r.message);
  }
  ASSERT_EQ(messages.size(), 4u) << log.all();
  const std::string prefix = "Next execution: 2025-03-01T08:30:01Z, with sequence: ";
  ASSERT_EQ(messages[1].rfind(prefix, 0), 0u) << messages[1];
  const std::uint64_t first = std::stoull(messages[1].substr(prefix.size()));
  EXPECT_EQ(first, created.value() + 1);
  EXPECT_EQ(messages[3], prefix + std::to_string(first + 1));

  auto taken = rt_.block_on([](SharedState state) -> runtime::Task<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < 4; ++i) out.push_back((co_await engine::get_next_message("news", state)).value());
    co_return out;
  }(*state_));
  EXPECT_EQ(taken, (std::vector<std::optional<std::string>>{"made", "first body", "second body", std::nullopt}));
}

class CronTaskConcurrency : public CronTaskTest {
 protected:
  CronTaskConcurrency() : CronTaskTest(1) {}
};

TEST_F(CronTaskConcurrency, AHangingServerDoesNotHoldTheWorkers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TinyServer server([released](const std::string&) {
    released.wait();
    return TinyServer::answer(200, "late");
  });
  push("slow", clock() - 1ns, server.base() + "/");
  auto tick_handle = start_tick();
  if (!testing::eventually([&] { return !server.heads().empty(); })) {
    release.set_value();  // so that a late fetch cannot hold the server's thread
    FAIL() << "the fetch never reached the server";
  }

  // The one worker still serves other tasks while the fetch hangs.
  auto other = runtime::spawn(rt_.executor(), []() -> runtime::Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  });
  EXPECT_EQ(rt_.block_on(other.join()), runtime::TaskOutcome::Returned);
  EXPECT_FALSE(tick_handle.is_finished());
  EXPECT_TRUE(posts().empty());

  release.set_value();
  EXPECT_EQ(rt_.block_on(tick_handle.join()), runtime::TaskOutcome::Returned);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].body, "late");
}

TEST(RunBlockingConcurrency, ResultsAndExceptionsComeBackToTheTask) {
  runtime::Runtime rt(1);
  const auto caller = std::this_thread::get_id();
  auto got = rt.block_on([caller]() -> runtime::Task<std::pair<int, bool>> {
    auto elsewhere = [caller] { return std::this_thread::get_id() != caller ? 7 : -1; };
    int value = co_await runtime::run_blocking(std::move(elsewhere));
    bool threw = false;
    try {
      auto failing = []() -> int { throw std::runtime_error("boom"); };
      (void)co_await runtime::run_blocking(std::move(failing));
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
    co_return std::pair{value, threw};
  }());
  EXPECT_EQ(got.first, 7);
  EXPECT_TRUE(got.second);
}

// A clock moved by hand, and wait traits that make the timer look at it every millisecond.
struct ManualClock {
  using duration = nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  static inline std::atomic<rep> ticks{0};
  static time_point now() noexcept { return time_point{duration{ticks.load()}}; }
  static void advance(duration d) { ticks += d.count(); }
};
struct ManualWaitTraits {
  static ManualClock::duration to_wait_duration(const ManualClock::duration&) { return 1ms; }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point&) { return 1ms; }
};

TEST(CronTickGrid, MissedTicksFollowAtOnceThenTheGridHolds) {
  boost::asio::io_context io;
  runtime::IntervalTimer<ManualClock, ManualWaitTraits> timer(io.get_executor(), 1s);
  const auto start = ManualClock::now();
  std::atomic<int> ticks{0};
  boost::asio::co_spawn(io, [&]() -> runtime::Task<void> {
    for (;;) {
      co_await timer.tick();
      ++ticks;
      // The first tick's work takes 3.5 seconds.
      if (ticks == 1) ManualClock::advance(3500ms);
    }
  }, boost::asio::detached);
  auto run_until = [&](int count) {
    for (int i = 0; i < 5000 && ticks < count; ++i) io.run_for(1ms);
  };
  // The first tick at once, then the three missed ones without the clock moving.
  run_until(4);
  EXPECT_EQ(ticks.load(), 4);
  EXPECT_EQ(ManualClock::now(), start + 3500ms);
  // The next one is due at start + 4 s.
  io.run_for(20ms);
  ManualClock::advance(499ms);
  io.run_for(20ms);
  EXPECT_EQ(ticks.load(), 4);
  ManualClock::advance(1ms);
  run_until(5);
  EXPECT_EQ(ticks.load(), 5);
  EXPECT_EQ(timer.next_due(), start + 5s);
  io.stop();
}

}  // namespace
}  // namespace tallowbrine
