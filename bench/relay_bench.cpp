// The relay against its closest peers, loaded the same way in one run: 64 keep-alive
// connections, one request at a time each (no pipelining), 100-byte bodies.
//   POST vs Redis LPUSH (append-only file, fsync every second) and beanstalkd put (binlog
//   synced every 500 ms, like our flusher); GET vs RPOP and reserve + delete;
//   relay POST and GET vs the HTTP/1 driver's ceiling (a trivial service in this process);
//   POST to 10,000 topics (a relay holding 10,000) vs to 10 topics (a relay holding 10).
// Every phase runs for kPhaseSeconds (a take phase takes what its post phase put), and the
// whole set of phases is repeated kRounds times, interleaved, so that a busy spell of the
// shared machine falls on every server alike. Prints the peers' versions and settings, each
// phase's operations per second over all rounds, and the ratios (with their spread over the
// rounds).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "auth/base64.h"
#include "bench/command.h"
#include "http/http1.h"

namespace {

constexpr int kConnections = 64;
// How long each timed phase runs in one round, and how many rounds there are.
constexpr double kPhaseSeconds = 2.0;
constexpr int kRounds = 3;
constexpr int kWideTopics = 10000;
constexpr std::size_t kBodyBytes = 100;
const std::string kBody(kBodyBytes, 'x');

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- a blocking client connection ---------------------------------------------------------

class Conn {
 public:
  explicit Conn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(fmt::format("connect :{}", port));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) die("write");
      done += static_cast<std::size_t>(n);
    }
  }
  // Up to and including the next "\r\n" (returned without it).
  std::string line() {
    for (;;) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return out;
      }
      fill();
    }
  }
  std::string bytes(std::size_t n) {
    while (buf_.size() < n) fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // One HTTP/1.1 request; the response status and body.
  std::pair<int, std::string> http(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& extra_headers = {}) {
    send(fmt::format("{} {} HTTP/1.1\r\nHost: b\r\nContent-Length: {}\r\n{}\r\n{}", method, target, body.size(),
                     extra_headers, body));
    std::string status = line();
    std::size_t length = 0;
    for (std::string h = line(); !h.empty(); h = line()) {
      if (h.rfind("content-length:", 0) == 0) length = std::stoul(h.substr(15));
    }
    return {std::stoi(status.substr(9, 3)), bytes(length)};
  }

 private:
  void fill() {
    char tmp[16384];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) die("read");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// ---- peers as child processes -------------------------------------------------------------

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
  std::thread drain;
  // Reads the rest of the output away: the relay logs a line per connection, and a full
  // pipe would stall it in the middle of a phase.
  void drain_output() {
    drain = std::thread([fd = out] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (drain.joinable()) drain.join();  // the write end went with the child
    if (out >= 0) ::close(out);
  }
};

void spawn(Child& child, std::vector<std::string> argv, const std::vector<std::string>& env, bool capture) {
  int pipefd[2] = {-1, -1};
  if (capture && ::pipe(pipefd) != 0) die("pipe");
  child.pid = ::fork();
  if (child.pid < 0) die("fork");
  if (child.pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(capture ? pipefd[1] : null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (capture) {
    ::close(pipefd[1]);
    child.out = pipefd[0];
  }
}

void wait_until_listening(unsigned short port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die(fmt::format("nothing listens on {}", port));
}

// The ports of the relay's "Listening on http://127.0.0.1:PORT" lines, relay first.
std::pair<unsigned short, unsigned short> relay_ports(int out) {
  std::string text;
  std::vector<unsigned short> ports;
  char c;
  while (ports.size() < 2 && ::read(out, &c, 1) == 1) {
    if (c != '\n') {
      text += c;
      continue;
    }
    auto at = text.find("Listening on http://127.0.0.1:");
    if (at != std::string::npos) ports.push_back(static_cast<unsigned short>(std::stoi(text.substr(at + 30))));
    text.clear();
  }
  if (ports.size() < 2) die("the relay did not start");
  return {ports[0], ports[1]};
}

// ---- the load -----------------------------------------------------------------------------

// One phase's outcome: operations done by each connection, and the wall time of the phase.
struct Phase {
  std::vector<long> ops;
  double seconds = 0;
  long total() const { return std::accumulate(ops.begin(), ops.end(), 0L); }
};

// Runs `op(conn, connection index, op index)` on each of kConnections connections at once:
// `counts[c]` times on connection c when counts are given, else until kPhaseSeconds are over.
Phase load(unsigned short port, const std::function<void(Conn&, int, long)>& op,
           const std::vector<long>* counts = nullptr) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int c = 0; c < kConnections; ++c) conns.push_back(std::make_unique<Conn>(port));
  Phase phase;
  phase.ops.assign(kConnections, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      long& done = phase.ops[c];
      if (counts != nullptr) {
        for (; done < (*counts)[c]; ++done) op(*conns[c], c, done);
      } else {
        for (; std::chrono::steady_clock::now() < deadline; ++done) op(*conns[c], c, done);
      }
    });
  }
  while (ready.load() < kConnections) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kPhaseSeconds));
  go = true;
  for (auto& t : threads) t.join();
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return phase;
}

// Every round's figure of one phase.
struct Series {
  std::vector<Phase> rounds;
  double rate() const {
    double ops = 0, seconds = 0;
    for (const auto& p : rounds) {
      ops += static_cast<double>(p.total());
      seconds += p.seconds;
    }
    return ops / seconds;
  }
  double rate(std::size_t round) const { return static_cast<double>(rounds[round].total()) / rounds[round].seconds; }
};

std::string resp(std::initializer_list<std::string> parts) {
  std::string out = fmt::format("*{}\r\n", parts.size());
  for (const auto& p : parts) out += fmt::format("${}\r\n{}\r\n", p.size(), p);
  return out;
}

// The HTTP/1 driver with a service that answers 200 and an empty body, in this process.
class Ceiling {
 public:
  Ceiling() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Ceiling() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(
          io_,
          [s = std::move(socket)]() mutable -> boost::asio::awaitable<void> {
            (void)co_await tallowbrine::http::http1::serve(
                std::move(s), [](tallowbrine::http::HttpRequest) -> boost::asio::awaitable<tallowbrine::http::HttpResponse> {
                  co_return tallowbrine::http::HttpResponse{};
                });
          },
          boost::asio::detached);
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// Starts `binary` on `db` as a relay whose anonymous user may create topics; its relay port.
unsigned short start_relay(Child& relay, const std::string& binary, const std::filesystem::path& db) {
  spawn(relay, {binary, "-p", "127.0.0.1:0", "-a", "127.0.0.1:0", "-f", db.string()},
        {"SPDLOG_LEVEL=info", "NO_COLOR=1", "TALLOWBRINE_ADMIN_PASSWORD=bench-password",
         "TALLOWBRINE_TOKEN_SECRET=bench-token-secret"},
        true);
  auto [relay_port, admin_port] = relay_ports(relay.out);
  relay.drain_output();
  Conn admin(admin_port);
  auto [status, body] = admin.http("POST", "/api/v1/auth", "",
                                   "Authorization: Basic " + tallowbrine::base64::encode_standard("admin:bench-password") + "\r\n");
  auto at = body.find("\"token\":\"");
  if (status != 200 || at == std::string::npos) die("admin login failed: " + body);
  std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);
  auto granted = admin.http("POST", "/api/v1/policy", R"({"subject":"anon","object":"topic-any","action":"create"})",
                            "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n");
  if (granted.first != 200) die("grant failed: " + granted.second);
  return relay_port;
}

}  // namespace

// The one argument, when given, is the relay binary to measure (an older build, say).
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = argc > 1 ? argv[1] : TB_RELAY_BINARY;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("relay_bench.{}", ::getpid());
  std::filesystem::create_directories(dir / "redis");
  std::filesystem::create_directories(dir / "beanstalkd");

  // Two relays: one whose database holds the 10 topics, one that holds 10,000.
  Child narrow_relay, wide_relay;
  const unsigned short relay_port = start_relay(narrow_relay, binary, dir / "relay.db");
  const unsigned short wide_port = start_relay(wide_relay, binary, dir / "wide.db");

  Child redis;
  const unsigned short redis_port = free_port();
  spawn(redis, {"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--appendonly", "yes",
                "--appendfsync", "everysec", "--save", "", "--dir", (dir / "redis").string()},
        {}, false);
  Child beanstalk;
  const unsigned short beanstalk_port = free_port();
  spawn(beanstalk, {"beanstalkd", "-l", "127.0.0.1", "-p", std::to_string(beanstalk_port), "-b",
                    (dir / "beanstalkd").string(), "-f", "500"},
        {}, false);
  wait_until_listening(redis_port);
  wait_until_listening(beanstalk_port);
  Ceiling ceiling;

  std::printf("%d connections, one request at a time each, %zu-byte bodies; %d rounds of %.1f s phases\n",
              kConnections, kBodyBytes, kRounds, kPhaseSeconds);
  std::printf("peer: %s; --appendonly yes --appendfsync everysec --save \"\" (AOF fsync every second, no RDB)\n",
              bench::command_output("redis-server --version").c_str());
  std::printf("peer: %s; -b DIR -f 500 (binlog, fsync at most every 500 ms)\n", bench::command_output("beanstalkd -v").c_str());
  std::printf("relay: default settings (flusher every 500 ms), worker threads = %u; driver ceiling: %u threads\n",
              std::max(1u, std::thread::hardware_concurrency()), std::max(1u, std::thread::hardware_concurrency()));
  std::printf("load at start: %s\n", bench::command_output("cat /proc/loadavg").c_str());

  auto topic = [](int c) { return fmt::format("/t{}", c % 10); };
  // The 10 topics exist before the measured rounds, and so do the 10,000 of the wide relay, so
  // every POST measured goes to an existing topic.
  for (int c = 0; c < 10; ++c) {
    Conn k(relay_port);
    if (k.http("POST", topic(c), kBody).first != 200 || k.http("GET", topic(c), "").first != 200) die("warm-up failed");
  }
  {
    std::vector<long> per_connection(kConnections, (kWideTopics + kConnections - 1) / kConnections);
    (void)load(
        wide_port,
        [&](Conn& k, int c, long i) {
          long t = i * kConnections + c;
          if (t < kWideTopics && k.http("POST", fmt::format("/w{}", t), kBody).first != 200) die("topic creation refused");
        },
        &per_connection);
  }

  Series post, get, lpush, rpop, put, reserve, driver, post_wide;
  for (int round = 0; round < kRounds; ++round) {
    post.rounds.push_back(load(relay_port, [&](Conn& k, int c, long) {
      if (k.http("POST", topic(c), kBody).first != 200) die("POST refused");
    }));
    // Each connection takes as many as it posted, from the topic it posted to.
    get.rounds.push_back(load(
        relay_port,
        [&](Conn& k, int c, long) {
          if (k.http("GET", topic(c), "").second.size() != kBodyBytes) die("GET found no message");
        },
        &post.rounds.back().ops));
    lpush.rounds.push_back(load(redis_port, [&](Conn& k, int c, long) {
      k.send(resp({"LPUSH", fmt::format("t{}", c % 10), kBody}));
      if (k.line()[0] != ':') die("LPUSH failed");
    }));
    rpop.rounds.push_back(load(
        redis_port,
        [&](Conn& k, int c, long) {
          k.send(resp({"RPOP", fmt::format("t{}", c % 10)}));
          std::string head = k.line();
          if (head != fmt::format("${}", kBodyBytes)) die("RPOP found nothing: " + head);
          k.bytes(kBodyBytes + 2);
        },
        &lpush.rounds.back().ops));
    put.rounds.push_back(load(beanstalk_port, [&](Conn& k, int, long) {
      k.send(fmt::format("put 0 0 60 {}\r\n{}\r\n", kBodyBytes, kBody));
      if (k.line().rfind("INSERTED", 0) != 0) die("put failed");
    }));
    reserve.rounds.push_back(load(
        beanstalk_port,
        [&](Conn& k, int, long) {
          k.send("reserve-with-timeout 0\r\n");
          std::string head = k.line();
          if (head.rfind("RESERVED ", 0) != 0) die("reserve found nothing: " + head);
          std::string id = head.substr(9, head.find(' ', 9) - 9);
          k.bytes(kBodyBytes + 2);
          k.send("delete " + id + "\r\n");
          if (k.line() != "DELETED") die("delete failed");
        },
        &put.rounds.back().ops));
    driver.rounds.push_back(load(ceiling.port(), [&](Conn& k, int, long) {
      if (k.http("GET", "/", "").first != 200) die("ceiling refused");
    }));
    // Spread over every topic; a connection walks them from its own start.
    post_wide.rounds.push_back(load(wide_port, [&](Conn& k, int c, long i) {
      long t = (static_cast<long>(c) * (kWideTopics / kConnections) + i * 7919) % kWideTopics;
      if (k.http("POST", fmt::format("/w{}", t), kBody).first != 200) die("POST refused");
    }));
  }

  const std::pair<const char*, const Series*> figures[] = {
      {"relay POST (10 topics)", &post},       {"relay GET", &get},
      {"redis LPUSH", &lpush},                 {"redis RPOP", &rpop},
      {"beanstalkd put", &put},                {"beanstalkd reserve+delete", &reserve},
      {"HTTP/1 driver ceiling", &driver},      {"relay POST (10,000 topics)", &post_wide},
  };
  for (auto [name, series] : figures) {
    std::printf("%-34s %12.0f ops/s  (rounds:", name, series->rate());
    for (std::size_t r = 0; r < series->rounds.size(); ++r) std::printf(" %.0f", series->rate(r));
    std::printf(")\n");
  }
  auto ratio = [](const char* name, const Series& a, const Series& b, double target) {
    double lo = 1e300, hi = 0;
    for (std::size_t r = 0; r < a.rounds.size(); ++r) {
      lo = std::min(lo, a.rate(r) / b.rate(r));
      hi = std::max(hi, b.rate(r) > 0 ? a.rate(r) / b.rate(r) : 0);
    }
    std::printf("ratio %-40s = %.2fx (rounds %.2f-%.2f; target >= %.2fx)\n", name, a.rate() / b.rate(), lo, hi,
                target);
  };
  ratio("relay POST / redis LPUSH", post, lpush, 1.5);
  ratio("relay POST / beanstalkd put", post, put, 2.0);
  ratio("relay GET / redis RPOP", get, rpop, 2.0);
  ratio("relay GET / beanstalkd reserve+delete", get, reserve, 2.0);
  ratio("relay GET / HTTP/1 driver ceiling", get, driver, 0.85);
  ratio("relay POST / HTTP/1 driver ceiling", post, driver, 0.7);
  ratio("relay POST 10,000 topics / 10 topics", post_wide, post, 0.9);
  std::printf("load at end: %s\n", bench::command_output("cat /proc/loadavg").c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
