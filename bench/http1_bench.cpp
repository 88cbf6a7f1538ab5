// The HTTP/1 driver with a trivial service against nginx serving an empty 200, both loaded
// over loopback by wrk (keep-alive, 64 connections, small requests) in the same run.
// Prints each one's requests per second and ours / nginx's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/command.h"
#include "http/http1.h"
#include "tests/http1_loopback_server.h"

namespace {

namespace asio = boost::asio;
namespace http1 = tallowbrine::http::http1;
using asio::ip::tcp;
using tallowbrine::http::HttpRequest;
using tallowbrine::http::HttpResponse;

constexpr int kConnections = 64;
constexpr int kWarmupSeconds = 1;
constexpr int kRunSeconds = 3;
constexpr int kRounds = 2;

// Requests per second as wrk reports them, or nothing when wrk failed.
std::optional<double> wrk(unsigned short port, int threads, int seconds) {
  std::string out = bench::command_output(fmt::format("wrk -t{} -c{} -d{}s http://127.0.0.1:{}/ 2>&1", threads,
                                            kConnections, seconds, port));
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return std::nullopt;
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk saw errors:\n%s\n", out.c_str());
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

bool accepts_connections(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

class Nginx {
 public:
  Nginx(int workers) : port_(free_port()) {
    char pattern[] = "/tmp/http1_bench_nginx.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::string temp_paths;
    // Every temp path compiled into this nginx is moved into our directory.
    std::string version = bench::command_output("nginx -V 2>&1");
    for (std::string kind : {"client-body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      if (version.find("--http-" + kind + "-temp-path") == std::string::npos) continue;
      std::string directive = kind == "client-body" ? "client_body" : kind;
      temp_paths += fmt::format("  {}_temp_path {}/{};\n", directive, dir_, kind);
    }
    std::ofstream(dir_ + "/nginx.conf") << fmt::format(
        "worker_processes {};\ndaemon off;\nmaster_process on;\npid {}/nginx.pid;\nerror_log {}/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  keepalive_requests 100000000;\n{}"
        "  server {{ listen 127.0.0.1:{}; location / {{ return 200; }} }}\n}}\n",
        workers, dir_, dir_, temp_paths, port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string conf = dir_ + "/nginx.conf";
      std::string log = dir_ + "/error.log";
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr);
      std::_Exit(127);
    }
    for (int i = 0; i < 500 && !accepts_connections(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return accepts_connections(port_); }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The driver under test: a service that answers every request with an empty 200.
class Driver {
 public:
  explicit Driver(int threads)
      : server_([](HttpRequest) -> asio::awaitable<HttpResponse> { co_return HttpResponse{}; }, {}, threads) {}
  unsigned short port() const { return server_.address().port(); }

 private:
  tallowbrine::testing::Http1LoopbackServer server_;
};

}  // namespace

int main() {
  if (bench::command_output("command -v wrk").empty() || bench::command_output("command -v nginx").empty()) {
    std::fprintf(stderr, "http1_bench needs wrk and nginx (scripts/install-deps.sh installs them)\n");
    return 1;
  }
  // The servers and wrk share the machine: half of it for the server, half for wrk.
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int server_threads = std::min(4, cores / 2);
  const int wrk_threads = std::min(4, std::max(1, cores - server_threads));

  Driver driver(server_threads);
  Nginx nginx(server_threads);
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  wrk(driver.port(), wrk_threads, kWarmupSeconds);
  wrk(nginx.port(), wrk_threads, kWarmupSeconds);

  // Alternate the two so that a slow spell of the machine hits both; keep each one's best.
  double ours = 0, theirs = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto a = wrk(driver.port(), wrk_threads, kRunSeconds);
    auto b = wrk(nginx.port(), wrk_threads, kRunSeconds);
    if (!a || !b) return 1;
    ours = std::max(ours, *a);
    theirs = std::max(theirs, *b);
  }
  std::printf("server threads %d, wrk threads %d, %d connections, %d s runs\n", server_threads, wrk_threads,
              kConnections, kRunSeconds);
  std::printf("http1 driver  %12.0f requests/s\n", ours);
  std::printf("nginx         %12.0f requests/s\n", theirs);
  std::printf("ratio (driver / nginx): %.3f (target >= 0.8)\n", ours / theirs);
  return 0;
}
