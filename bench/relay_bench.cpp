// The relay against its closest peers, loaded the same way in one run: 64 keep-alive
// connections, one request at a time each (no pipelining), 100-byte bodies.
//   POST vs Redis LPUSH (append-only file, fsync every second) and beanstalkd put (binlog
//   synced every 500 ms, like our flusher); GET vs RPOP and reserve + delete;
//   relay GET vs the HTTP/1 driver's ceiling (a trivial service in this process);
//   POST at 10 topics vs at 10,000 topics.
// Prints operations per second and the ratios.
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
#include <string>
#include <thread>
#include <vector>

#include "auth/base64.h"
#include "http/http1.h"

namespace {

constexpr int kConnections = 64;
// Operations per connection and phase: 64 × 400 = 25,600 per phase.
constexpr int kOpsPerConnection = 400;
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
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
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

// Runs `op(conn, connection index, op index)` kOpsPerConnection times on each of
// kConnections connections at once; operations per second.
double load(unsigned short port, const std::function<void(Conn&, int, int)>& op) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int c = 0; c < kConnections; ++c) conns.push_back(std::make_unique<Conn>(port));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kOpsPerConnection; ++i) op(*conns[c], c, i);
    });
  }
  while (ready.load() < kConnections) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kConnections * kOpsPerConnection / seconds;
}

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

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("relay_bench.{}", ::getpid());
  std::filesystem::create_directories(dir / "redis");
  std::filesystem::create_directories(dir / "beanstalkd");

  // The relay, with the anonymous user allowed to create topics.
  Child relay;
  spawn(relay, {TB_RELAY_BINARY, "-p", "127.0.0.1:0", "-a", "127.0.0.1:0", "-f", (dir / "relay.db").string()},
        {"SPDLOG_LEVEL=info", "NO_COLOR=1", "TALLOWBRINE_ADMIN_PASSWORD=bench-password",
         "TALLOWBRINE_TOKEN_SECRET=bench-token-secret"},
        true);
  auto [relay_port, admin_port] = relay_ports(relay.out);
  {
    Conn admin(admin_port);
    auto [status, body] = admin.http("POST", "/api/v1/auth", "",
                                     "Authorization: Basic " + tallowbrine::base64::encode_standard("admin:bench-password") + "\r\n");
    auto at = body.find("\"token\":\"");
    if (status != 200 || at == std::string::npos) die("admin login failed: " + body);
    std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);
    auto granted = admin.http("POST", "/api/v1/policy", R"({"subject":"anon","object":"topic-any","action":"create"})",
                              "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n");
    if (granted.first != 200) die("grant failed: " + granted.second);
  }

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

  auto topic = [](int c) { return fmt::format("/t{}", c % 10); };
  // The 10 topics exist before the measured round.
  for (int c = 0; c < 10; ++c) {
    Conn k(relay_port);
    if (k.http("POST", topic(c), kBody).first != 200 || k.http("GET", topic(c), "").first != 200) die("warm-up failed");
  }
  const double post = load(relay_port, [&](Conn& k, int c, int) {
    if (k.http("POST", topic(c), kBody).first != 200) die("POST refused");
  });
  const double get = load(relay_port, [&](Conn& k, int c, int) {
    if (k.http("GET", topic(c), "").second.size() != kBodyBytes) die("GET found no message");
  });
  const double lpush = load(redis_port, [&](Conn& k, int c, int) {
    k.send(resp({"LPUSH", fmt::format("t{}", c % 10), kBody}));
    if (k.line()[0] != ':') die("LPUSH failed");
  });
  const double rpop = load(redis_port, [&](Conn& k, int c, int) {
    k.send(resp({"RPOP", fmt::format("t{}", c % 10)}));
    std::string head = k.line();
    if (head != fmt::format("${}", kBodyBytes)) die("RPOP found nothing: " + head);
    k.bytes(kBodyBytes + 2);
  });
  const double put = load(beanstalk_port, [&](Conn& k, int, int) {
    k.send(fmt::format("put 0 0 60 {}\r\n{}\r\n", kBodyBytes, kBody));
    if (k.line().rfind("INSERTED", 0) != 0) die("put failed");
  });
  const double reserve = load(beanstalk_port, [&](Conn& k, int, int) {
    k.send("reserve-with-timeout 0\r\n");
    std::string head = k.line();
    if (head.rfind("RESERVED ", 0) != 0) die("reserve found nothing: " + head);
    std::string id = head.substr(9, head.find(' ', 9) - 9);
    k.bytes(kBodyBytes + 2);
    k.send("delete " + id + "\r\n");
    if (k.line() != "DELETED") die("delete failed");
  });
  const double driver = load(ceiling.port(), [&](Conn& k, int, int) {
    if (k.http("GET", "/", "").first != 200) die("ceiling refused");
  });
  // The 10,000 topics are created by a first round; the second one is measured, so both
  // POST figures are of posts to existing topics.
  auto post_wide_op = [&](Conn& k, int c, int i) {
    if (k.http("POST", fmt::format("/w{}", (c * kOpsPerConnection + i) % 10000), kBody).first != 200) {
      die("POST refused");
    }
  };
  (void)load(relay_port, post_wide_op);
  const double post_wide = load(relay_port, post_wide_op);

  std::printf("%-34s %12.0f ops/s\n", "relay POST (10 topics)", post);
  std::printf("%-34s %12.0f ops/s\n", "relay GET", get);
  std::printf("%-34s %12.0f ops/s\n", "redis LPUSH", lpush);
  std::printf("%-34s %12.0f ops/s\n", "redis RPOP", rpop);
  std::printf("%-34s %12.0f ops/s\n", "beanstalkd put", put);
  std::printf("%-34s %12.0f ops/s\n", "beanstalkd reserve+delete", reserve);
  std::printf("%-34s %12.0f ops/s\n", "HTTP/1 driver ceiling", driver);
  std::printf("%-34s %12.0f ops/s\n", "relay POST (10,000 topics)", post_wide);
  auto ratio = [](const char* name, double value, std::optional<double> target) {
    if (target) {
      std::printf("ratio %-40s = %.2fx (target >= %.1fx)\n", name, value, *target);
    } else {
      std::printf("ratio %-40s = %.2fx\n", name, value);
    }
  };
  ratio("relay POST / redis LPUSH", post / lpush, 2.0);
  ratio("relay POST / beanstalkd put", post / put, 2.0);
  ratio("relay GET / redis RPOP", get / rpop, 2.0);
  ratio("relay GET / beanstalkd reserve+delete", get / reserve, 2.0);
  ratio("relay GET / HTTP/1 driver ceiling", get / driver, std::nullopt);
  ratio("relay POST 10,000 topics / 10 topics", post_wide / post, 0.8);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
