/*
 * Exercises an HTTP/1 server driver, first in the parts that need no socket and then over loopback
 * connections. There a Client writes raw bytes, the driver passes the requests it accepts to
 * TestService, and the test compares the bytes that come back. TestServer logs how each connection
 * ended, and wait_for_ends collects that log once the connections are over. TestService logs the
 * requests it saw, so a test can tell a refusal by the driver from an answer by the service.
 * HandedConnection takes the place of TestServer where the moment at which serving begins matters.
 */
#include "http/http1.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "http1_loopback_server.h"
#include "proto_helper.h"
#include "vorl/fatal.h"

namespace tallowbrine::http::http1 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Without I/O: targets, bodies, error texts.

TEST(TargetPath, Forms) {
  // The query is cut off, and an absolute URI also loses its scheme and authority; if nothing is
  // left of it, the path is "/". A target with neither form gives an empty path, except "*", which
  // is kept. Percent escapes are not decoded.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/orders", "/orders"},
      {"/a/b?x=1", "/a/b"},
      {"/", "/"},
      {"/?x", "/"},
      {"//x", "//x"},
      {"/%2F", "/%2F"},
      {"http://example.com/a/b?x=1", "/a/b"},
      {"http://example.com", "/"},
      {"http://example.com?x=1", "/"},
      {"HTTP://example.com:8080/p", "/p"},
      {"*", "*"},
      {"example.com:443", ""},
      {"a b://x/y", ""},
      {"://x/y", ""},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(target_path(target), path) << target;
}

// Runs one coroutine to its end on an io_context of its own and returns its value. run() comes
// back when no work is left, so the result is set before it is dereferenced. An exception from the
// coroutine is rethrown in the completion handler and leaves through run() to the caller.
template <typename T>
T run_coroutine(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

TEST(HttpBody, InMemoryBodyIsOneFrame) {
  HttpBody body(std::string("hello"));
  // The coroutine reaches body through the lambda's capture, so the lambda object must outlive it.
  // As a temporary it lives to the end of this full expression, and run_coroutine finishes the
  // coroutine within that.
  auto frames = run_coroutine([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.push_back((co_await body.next_frame()).data);
    co_return seen;
  }());
  // Empty data marks the end of a body, and reading on past the end gives the same answer again.
  EXPECT_EQ(frames, (std::vector<std::string>{"hello", "", ""}));
  HttpBody again(std::string("abc"));
  EXPECT_EQ(run_coroutine(again.read_all()).data, "abc");
  HttpBody empty;
  EXPECT_EQ(run_coroutine(empty.read_all()).data, "");
}

TEST(HttpBody, InMemoryBodyIsReadExactlyOnce) {
  HttpBody body(std::string("hello"));
  EXPECT_EQ(body.declared_length(), 5u);
  std::string wrong(4, '.');
  // The result is an error code, so true means failure: a buffer of 4 bytes for a body of 5 is
  // refused rather than filled in part.
  EXPECT_TRUE(run_coroutine(body.read_exact(std::span<char>(wrong.data(), wrong.size()))));
  EXPECT_EQ(body.declared_length(), std::nullopt);  // reading has begun
  HttpBody fresh(std::string("hello"));
  std::string into(5, '.');
  EXPECT_FALSE(run_coroutine(fresh.read_exact(std::span<char>(into.data(), into.size()))));
  EXPECT_EQ(into, "hello");
  // read_exact has used the body up, so what is left to read is empty and not an error.
  EXPECT_EQ(run_coroutine(fresh.read_all()).data, "");
  // At once: the same reads.
  HttpBody now(std::string("hello"));
  std::string at_once(5, '.');
  EXPECT_EQ(now.read_exact_now(std::span<char>(at_once.data(), at_once.size())), boost::system::error_code());
  EXPECT_EQ(at_once, "hello");
  // Unlike read_all, an exact read of 5 bytes from a used-up body has to fail.
  EXPECT_NE(now.read_exact_now(std::span<char>(at_once.data(), at_once.size())), boost::system::error_code());
}

TEST(Http1Error, DebugForm) {
  EXPECT_EQ((Error{ErrorKind::HeadTooLarge, {}}).debug(), "Error { kind: HeadTooLarge, cause: None }");
  // The quoted cause is the system's own message for the error, here in the words of the C library
  // on Linux.
  EXPECT_EQ((Error{ErrorKind::Io, make_error_code(boost::system::errc::connection_reset)}).debug(),
            "Error { kind: Io, cause: Some(\"Connection reset by peer\") }");
}

// "Sun, 06 Nov 1994 08:49:37 GMT": 'A' an upper-case letter, 'a' lower-case, '9' a digit.
bool is_http_date(std::string_view text) {
  // Only the shape is checked: "Zzz, 99 Zzz 9999 99:99:99 GMT" passes too. Characters other than
  // A, a and 9, such as the comma, the colons and GMT, stand for themselves.
  constexpr std::string_view shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  // Equal lengths are needed before the loop, which indexes text by positions in shape.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = text[i];
    switch (shape[i]) {
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      case '9': if (c < '0' || c > '9') return false; break;
      default: if (c != shape[i]) return false;
    }
  }
  return true;
}

TEST(HttpDate, Imf) {
  EXPECT_TRUE(is_http_date(http_date_now())) << http_date_now();
  // The one-digit day leaves the text at 28 bytes where the shape has 29, so the length alone
  // refuses it.
  EXPECT_FALSE(is_http_date("Sun, 6 Nov 1994 08:49:37 GMT"));
}

// ---------------------------------------------------------------------------------------
// Over loopback sockets: a test service behind the driver, raw clients in front of it.

struct Seen {
  std::string method;
  std::string target;
  std::string path;
  unsigned version;
  std::size_t big_header;  // length of the "x-big" header
  // Trailer fields come after a chunked body; the tests expect them to stay out of the request's
  // headers.
  bool has_trailer;
};

// How one connection ended. error is what the driver returned, empty after an orderly end;
// exception is the text of what it threw, empty if it threw nothing.
struct Outcome {
  std::optional<Error> error;
  std::string exception;
};

// Paths: /echo answers the body, /frames answers its frames joined by '|' (and publishes
// each as it arrives), /ignore never reads the body, /limited reads at most kLimitedBody
// bytes and answers 413 past them, /fatal throws, /headers sets headers of its own,
// /status/N answers N; anything else answers its path.
constexpr std::size_t kLimitedBody = 65536;

// One object serves all connections of a server, possibly on several threads at once, so what it
// records is guarded by mutex_.
class TestService {
 public:
  asio::awaitable<HttpResponse> operator()(HttpRequest request) {
    {
      // Each lock sits in a block without a co_await. A coroutine may resume on another thread,
      // and a std::mutex has to be released by the thread that took it.
      std::lock_guard lock(mutex_);
      // Recorded before the body is touched, so the length of seen_ tells a test that the service
      // has begun, even when the body later fails.
      seen_.push_back(Seen{request.method_text, request.target, std::string(request.path()), request.version,
                           request.headers["x-big"].size(), request.headers.count("x-trailer") > 0});
    }
    std::string path(request.path());
    if (path == "/echo") {
      BodyChunk all = co_await request.body.read_all();
      if (all.error) co_return HttpResponse{400, {}, "body failed: " + all.error.message()};
      co_return HttpResponse{200, {}, std::move(all.data)};
    }
    if (path == "/frames") {
      std::string joined;
      for (;;) {
        BodyChunk frame = co_await request.body.next_frame();
        if (frame.error) co_return HttpResponse{400, {}, "body failed"};
        // No error and no data is the end of the body; the error is checked first because a failed
        // frame may be empty as well.
        if (frame.data.empty()) break;
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(frame.data);
        }
        changed_.notify_all();
        joined += (joined.empty() ? "" : "|") + frame.data;
      }
      co_return HttpResponse{200, {}, joined};
    }
    if (path == "/exact") {
      // The body read straight into a buffer of its declared length, answered from that
      // buffer without a copy.
      auto length = request.body.declared_length();
      // A chunked request has no declared length and ends here. A request without a body goes on
      // with length 0, as the tests expect of a plain GET.
      if (!length) co_return HttpResponse{200, {}, "no length"};
      // Shared ownership lets the response keep the bytes alive after this coroutine and its
      // locals are gone.
      auto kept = std::make_shared<std::string>(*length, '\0');
      // At once when the body is there whole, else awaited, as the relay reads a post.
      const std::span<char> into(kept->data(), kept->size());
      // There are two levels here: an empty optional means that the body could not be read at
      // once, while a held error code tells whether the read succeeded. Only the empty case goes
      // on to wait.
      auto read = request.body.read_exact_now(into);
      if (!read) {
        auto reading = request.body.read_exact(into);
        read = co_await std::move(reading);
      }
      if (*read) co_return HttpResponse{400, {}, "body failed: " + read->message()};
      // This text must not reach the client; a test that gets the posted bytes back shows that the
      // shared body goes before it.
      HttpResponse response{200, {}, "not this"};
      // The bytes are set before kept is moved into owner, since a moved-from shared_ptr is null
      // and could not be dereferenced.
      response.shared.bytes = *kept;
      response.shared.owner = std::move(kept);
      co_return response;
    }
    if (path == "/ignore") co_return HttpResponse{200, {}, "ignored"};
    if (path == "/limited") {
      std::size_t read = 0;
      for (;;) {
        BodyChunk frame = co_await request.body.next_frame();
        if (frame.error) co_return HttpResponse{400, {}, "body failed"};
        if (frame.data.empty()) co_return HttpResponse{200, {}, std::to_string(read)};
        read += frame.data.size();
        // Exactly 65536 bytes are still answered with 200; one more gives 413. The service returns
        // with the rest unread, which is the situation the early-answer tests need.
        if (read > kLimitedBody) co_return HttpResponse{413, {}, "too long"};
      }
    }
    if (path == "/fatal") vorl::fatal("boom");
    if (path == "/headers") {
      // ResponseFraming expects the driver to put its own values in place of Content-Length and
      // Date, and to leave out Bad, whose line break would otherwise start a header of its own.
      co_return HttpResponse{200,
                             {{"Content-Type", "text/plain"},
                              {"X-Mixed-Case", "v"},
                              {"Content-Length", "999"},
                              {"Date", "yesterday"},
                              {"Bad", "a\r\ninjected: 1"}},
                             "ok"};
    }
    // rfind with position 0 can only match at the start, so it is a prefix test. "/status/" has 8
    // characters, so "/status/405" leaves "405". Digits must follow, as std::stoi throws on
    // anything else.
    if (path.rfind("/status/", 0) == 0) co_return HttpResponse{static_cast<unsigned>(std::stoi(path.substr(8))), {}, "x"};
    co_return HttpResponse{200, {}, path};
  }

  // Returns a copy, so the caller can walk through it while requests are still being recorded.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // n counts frames since the service was made, over all requests, because frames_ is not cleared
  // in between.
  void wait_for_frames(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so frames that arrived earlier count and no
    // notification can be missed.
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return frames_.size() >= n; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<std::string> frames_;
};

// A TestService behind a loopback server, with a log of how the connections ended. The service
// cannot be copied because it holds a mutex; behind a shared_ptr every copy of the handler reaches
// the same records.
class TestServer {
 public:
  explicit TestServer(Options options = {}, int threads = 1)
      : service_(std::make_shared<TestService>()),
        server_([service = service_](HttpRequest request) { return (*service)(std::move(request)); },
                std::move(options), threads, [this](std::exception_ptr e, std::optional<Error> result) {
                  // Asio calls this with either an exception or a result. After an exception the
                  // result is a default one, so error is empty and only exception tells that
                  // something went wrong.
                  Outcome outcome{std::move(result), {}};
                  if (e) {
                    try {
                      // Throwing it again is the standard way to get from an exception_ptr to its
                      // text.
                      std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                      outcome.exception = ex.what();
                    }
                  }
                  std::lock_guard lock(mutex_);
                  outcomes_.push_back(std::move(outcome));
                  ended_.notify_all();
                }) {}

  tcp::endpoint address() const { return server_.address(); }
  TestService& service() { return *service_; }

  // The outcomes of the first `n` connections to end, in the order they ended.
  std::vector<Outcome> wait_for_ends(std::size_t n) {
    // n counts from the start of the server, and the copy returned may hold more than n. A
    // kept-alive connection does not end until its client goes, so a test has to close or
    // half-close the client first, unless the server ends the connection.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(ended_.wait_for(lock, 20s, [&] { return outcomes_.size() >= n; })) << "connections did not end";
    return outcomes_;
  }

 private:
  std::shared_ptr<TestService> service_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Outcome> outcomes_;
  // Last: its threads stop before the members above go.
  testing::Http1LoopbackServer server_;
};

// One connection that the test accepts itself and hands to the driver when it chooses, so
// that it can see how much of what the client sent the driver has yet to read. Its service
// must never be called.
class HandedConnection {
 public:
  // Nothing runs io_ until serve(), so a client can connect and send while no one reads; the
  // kernel holds its bytes.
  HandedConnection() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  ~HandedConnection() {
    if (thread_.joinable()) thread_.join();
  }

  tcp::endpoint address() const { return acceptor_.local_endpoint(); }
  void accept() {
    socket_ = acceptor_.accept();
    // Kept because serve() moves the socket away, while unread() has to go on asking about the
    // same descriptor. The number is good for as long as the driver keeps that socket open.
    fd_ = socket_->native_handle();
  }
  // Bytes that have arrived on the accepted socket and are not read yet.
  int unread() const {
    // A failed call gives -1, so that it cannot pass for 0, an empty socket.
    int n = -1;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  void serve() {
    HttpService service = [](HttpRequest) -> asio::awaitable<HttpResponse> {
      ADD_FAILURE() << "the service was called";
      co_return HttpResponse{500, {}, ""};
    };
    asio::co_spawn(io_, http1::serve(std::move(*socket_), std::move(service)),
                   [this](std::exception_ptr, std::optional<Error> result) { result_ = std::move(result); });
    // The driver's coroutine is the only work on io_, so run() returns, and the thread ends, when
    // the connection is over.
    thread_ = std::thread([this] { io_.run(); });
  }
  // How the driver ended the connection.
  std::optional<Error> wait_for_end() {
    // The join orders the write to result_ before the read below, so no lock is needed. Call it
    // once, after serve(): a thread can be joined only one time, and the destructor skips one
    // already joined.
    thread_.join();
    return result_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  int fd_ = -1;
  std::thread thread_;
  std::optional<Error> result_;
};

// A response as it came over the wire. Names are looked up with their case, so asking for
// "content-length" also checks that the driver writes it in lower case. Of repeated names the map
// keeps the last value.
struct RawResponse {
  std::string head;  // status line and headers, without the blank line
  std::string status_line;
  std::map<std::string, std::string> headers;  // names exactly as written
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // An absent header and an empty one both give ""; has() tells them apart.
  std::string header(const std::string& name) const { return has(name) ? headers.at(name) : std::string(); }
};

// A blocking client on plain POSIX sockets, so that it can half-close and reset at will.
// Every read gives up after 10 s, so a fault shows as a failure rather than a hang.
class Client {
 public:
  // `send_buffer`: a fixed send buffer size, so that what the kernels hold for a client that
  // sends more than the server reads stays small; 0 leaves it to the kernel.
  explicit Client(const tcp::endpoint& server, int send_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::connect(fd_, server.data(), static_cast<socklen_t>(server.size())), 0);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, sending to a connection the server has reset would raise SIGPIPE and
      // end the whole test program. With it the call just fails, and send() returns false. A call
      // may take only part of the bytes, hence the loop.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset rather than an orderly end.
  void reset() {
    // Lingering switched on with a time of zero makes close() drop the connection with a reset
    // instead of the usual end.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // Marks the descriptor as closed. The destructor would otherwise close the same number again,
    // which may by then belong to another socket of the process.
    fd_ = -1;
  }

  std::string read_exact(std::size_t n) {
    // Bytes beyond n stay in pending_ for the next read, which is how pipelined answers are taken
    // apart. If the connection ends or the wait runs out, the result is shorter than n and the
    // caller's comparison fails.
    while (pending_.size() < n && fill()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // One response; `head_request` when it answers HEAD (no body bytes follow).
  std::optional<RawResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      // Without a complete head there is no response; bytes that did arrive stay in pending_,
      // where read_to_end can still find them.
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    response.head = pending_.substr(0, end);
    // Skips the head and the 4 bytes of the blank line, so that pending_ starts with the body.
    pending_.erase(0, end + 4);
    std::size_t line_end = response.head.find("\r\n");
    response.status_line = response.head.substr(0, line_end);
    // at stands on the CRLF in front of a header line, so the line begins at at + 2. For "HTTP/1.1
    // 200 OK" followed by "date: x", at is 15 and the line starts at 17. The last line has no CRLF
    // behind it: next is npos, the rest of the head is taken, and the loop ends.
    std::size_t at = line_end;
    while (at != std::string::npos && at < response.head.size()) {
      std::size_t next = response.head.find("\r\n", at + 2);
      std::string line = response.head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      std::size_t colon = line.find(": ");
      if (colon != std::string::npos) response.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = next;
    }
    // The answer to a HEAD announces a length whose bytes do not come; reading them would block
    // until the timeout or eat into the next response.
    if (!head_request && response.has("content-length")) {
      response.body = read_exact(std::stoul(response.header("content-length")));
    }
    return response;
  }

  // Everything until the server ends the connection (an orderly close or a reset).
  std::string read_to_end() {
    // fill() gives false for an orderly end, a reset and a timeout alike. That the server is
    // really done with the connection is shown by wait_for_ends.
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

bool has_date_header(const RawResponse& response) { return is_http_date(response.header("date")); }

// Checks a 200 answer with its exact body and a well-formed date. The status line is compared
// whole, so this does not suit answers to HTTP/1.0 requests, which start with their own version.
void expect_ok(const std::optional<RawResponse>& response, const std::string& body) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response->body, body);
  EXPECT_TRUE(has_date_header(*response)) << response->head;
}

TEST(Http1Driver, KeepAliveAnswersRequestsInOrderOnOneConnection) {
  TestServer server;
  {
    // The inner block closes the client. Without that the connection would stay alive and
    // wait_for_ends would run into its timeout.
    Client client(server.address());
    client.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = client.read_response();
    expect_ok(first, "/one");
    // The wire format, exactly.
    EXPECT_EQ(first->head, "HTTP/1.1 200 OK\r\ncontent-length: 4\r\ndate: " + first->header("date"));

    client.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    expect_ok(client.read_response(), "/two");

    // Pipelined: sent at once, answered one by one in order.
    client.send(
        "GET /a HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c?q=1 HTTP/1.1\r\n\r\n");
    expect_ok(client.read_response(), "/a");
    expect_ok(client.read_response(), "xyz");
    // The answer is the path alone; the log checked below shows that the target kept its "?q=1".
    expect_ok(client.read_response(), "/c");
  }
  auto outcomes = server.wait_for_ends(1);
  ASSERT_EQ(outcomes.size(), 1u);
  // The message is built only when the expectation fails, which is when error holds a value, so
  // the dereference is sound. The same pattern returns in later tests.
  EXPECT_FALSE(outcomes[0].error.has_value()) << outcomes[0].error->debug();

  std::vector<std::string> targets;
  for (const auto& seen : server.service().seen()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/two", "/a", "/echo", "/c?q=1"}));
}

TEST(Http1Driver, PersistenceFollowsVersionAndConnectionHeader) {
  struct Case {
    const char* request;
    const char* status_line;
    const char* connection;  // the response's connection header, "" for none
    bool stays_open;
  };
  // HTTP/1.0 closes unless the client asks for keep-alive, and HTTP/1.1 stays open unless it asks
  // for close. The response names its choice only where the request had a connection header.
  const Case cases[] = {
      {"GET /p HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "", false},
      {"GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive", true},
      {"GET /p HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "", true},
      {"GET /p HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", false},
  };
  TestServer server;
  for (const auto& c : cases) {
    Client client(server.address());
    client.send(c.request);
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status_line, c.status_line) << c.request;
    EXPECT_EQ(response->header("connection"), c.connection) << c.request;
    EXPECT_EQ(response->body, "/p");
    EXPECT_TRUE(has_date_header(*response));
    if (c.stays_open) {
      // A second answer on the same socket is the proof that the connection stayed open.
      client.send(c.request);
      auto again = client.read_response();
      ASSERT_TRUE(again) << c.request;
      EXPECT_EQ(again->body, "/p");
    } else {
      EXPECT_EQ(client.read_to_end(), "") << c.request;
    }
  }
  auto outcomes = server.wait_for_ends(std::size(cases));
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.error.has_value()) << outcome.error->debug();
  for (const auto& seen : server.service().seen()) EXPECT_EQ(seen.path, "/p");
}

TEST(Http1Driver, ChunkedBodyStreamsFrameByFrame) {
  TestServer server;
  Client client(server.address());
  client.send("POST /frames HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  // The service has the first frame before the rest of the body is sent.
  server.service().wait_for_frames(1);
  // The chunk is announced with 6 bytes but only the 4 of " wor" are sent. The service must get
  // them without waiting for the rest, so frames follow the arrival of data and not the chunk
  // borders; "ld" then makes a third frame.
  client.send("6\r\n wor");
  server.service().wait_for_frames(2);
  client.send("ld\r\n0\r\nX-Trailer: t\r\n\r\n");
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello| wor|ld");

  // A whole chunked body read at once; trailers are not headers.
  client.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  expect_ok(client.read_response(), "abcde");
  for (const auto& seen : server.service().seen()) EXPECT_FALSE(seen.has_trailer);

  // Broken chunk framing: the service sees the failure, the connection ends after its answer.
  client.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto failed = client.read_response();
  ASSERT_TRUE(failed);
  // The 400 is the service's own answer to the failed read, yet the driver still closes and
  // reports a parse error, as it can no longer tell where a next request would start.
  EXPECT_EQ(failed->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(failed->header("connection"), "close");
  EXPECT_EQ(client.read_to_end(), "");
  auto outcomes = server.wait_for_ends(1);
  ASSERT_TRUE(outcomes[0].error.has_value());
  EXPECT_EQ(outcomes[0].error->kind, ErrorKind::Parse);
}

TEST(Http1Driver, DeclaredBodyIsReadStraightIntoItsBufferAndSharedBodiesAreSent) {
  TestServer server;
  Client client(server.address());
  // A body that arrives whole with its head is read at once.
  client.send("POST /exact HTTP/1.1\r\nContent-Length: 5\r\n\r\nwhole");
  expect_ok(client.read_response(), "whole");
  // A body that arrives in pieces, the last one after the service has begun to read.
  client.send("POST /exact HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello");
  // Gives the service time to find the body incomplete and wait for it. If it is slower than that,
  // it reads the body whole and the answer is the same.
  std::this_thread::sleep_for(50ms);
  client.send(" world");
  auto pieces = client.read_response();
  expect_ok(pieces, "hello world");
  EXPECT_EQ(pieces->header("content-length"), "11");

  const std::pair<std::string, std::string> cases[] = {
      {"POST /exact HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"GET /exact HTTP/1.1\r\n\r\n", ""},
      {"POST /exact HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "no length"},
      {"POST /exact HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc"},
  };
  for (const auto& [request, body] : cases) {
    client.send(request);
    if (request.find("100-continue") != std::string::npos) {
      // "HTTP/1.1 100 Continue" has 21 bytes, and the two line ends bring it to 25. Reading just
      // those leaves the final response for read_response.
      EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
      client.send("abc");
    }
    expect_ok(client.read_response(), body);
  }
  // HEAD: the shared body's length, no bytes.
  client.send("HEAD /exact HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "2");
  // Had body bytes followed the HEAD answer, they would stand in front of this response and spoil
  // its status line.
  client.send("GET /next HTTP/1.1\r\n\r\n");
  expect_ok(client.read_response(), "/next");

  // A client that ends before the declared length: the read fails, and so does the connection.
  client.send("POST /exact HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // Ends only the client's sending, after 3 of 10 bytes; the server sees the end of input and not
  // a reset.
  client.shutdown_write();
  auto outcomes = server.wait_for_ends(1);
  ASSERT_TRUE(outcomes[0].error.has_value());
  EXPECT_EQ(outcomes[0].error->kind, ErrorKind::IncompleteMessage);
}

TEST(Http1Driver, ExpectContinue) {
  TestServer server;
  {
    // Sent when the service starts reading the body.
    Client client(server.address());
    client.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The client holds its body back until these bytes come, so the exchange gets no further
    // unless reading the body triggers them.
    EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    expect_ok(client.read_response(), "hello");
    client.send("GET /after HTTP/1.1\r\n\r\n");
    expect_ok(client.read_response(), "/after");
  }
  {
    // A service that never reads the body: no 100, and the connection closes after the answer.
    Client client(server.address());
    client.send("POST /ignore HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto response = client.read_response();
    expect_ok(response, "ignored");
    // The client may or may not still send its 5 bytes, so the driver could not tell body from
    // next request on this connection.
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_EQ(client.read_to_end(), "");
  }
  for (const auto& outcome : server.wait_for_ends(2)) EXPECT_FALSE(outcome.error.has_value());
}

TEST(Http1Driver, HeadSizeLimits) {
  TestServer server;
  {
    Client client(server.address());
    // This connection closes at the end of its block, before the second one opens; the indexes
    // into outcomes below count on that order.
    client.send("GET /big HTTP/1.1\r\nx-big: " + std::string(20000, 'b') + "\r\n\r\n");
    expect_ok(client.read_response(), "/big");
  }
  {
    Client client(server.address());
    // The server stops parsing at its limit and reads the rest only to discard it.
    EXPECT_TRUE(client.send("GET /huge HTTP/1.1\r\nx-big: " + std::string(500000, 'b') + "\r\n\r\n"));
    // Read to the end instead of parsed, which also shows that the server closes after refusing.
    std::string answer = client.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer;
  }
  auto outcomes = server.wait_for_ends(2);
  EXPECT_FALSE(outcomes[0].error.has_value());
  ASSERT_TRUE(outcomes[1].error.has_value());
  EXPECT_EQ(outcomes[1].error->kind, ErrorKind::HeadTooLarge);
  auto seen = server.service().seen();
  // Only the 20000-byte head got through; the refused one was not handed to the service.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].big_header, 20000u);
}

TEST(Http1Driver, Http2PrefaceIsRecognised) {
  const std::string preface(kHttp2Preface);
  // The length is given because the first byte is a NUL, where the string would otherwise end.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  {
    // No HTTP/2 driver: no answer at all.
    TestServer server;
    Client whole(server.address());
    whole.send(preface + settings);
    EXPECT_EQ(whole.read_to_end(), "");
    for (const auto& outcome : server.wait_for_ends(1)) {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->kind, ErrorKind::Http2Preface);
    }
    EXPECT_TRUE(server.service().seen().empty());
  }
  {
    // Nor when the preface comes in pieces: the driver has read the first piece, and only
    // that, before the rest is sent.
    HandedConnection connection;
    Client split(connection.address());
    split.send(preface.substr(0, 10));
    connection.accept();
    // All ten bytes must be there before serving starts. Otherwise the count of 0 awaited below
    // could mean that nothing had arrived yet, rather than that the driver had read it.
    ASSERT_TRUE(testing::eventually([&] { return connection.unread() == 10; }));
    connection.serve();
    ASSERT_TRUE(testing::eventually([&] { return connection.unread() == 0; }));
    split.send(preface.substr(10));
    EXPECT_EQ(split.read_to_end(), "");
    auto ended = connection.wait_for_end();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, ErrorKind::Http2Preface);
  }
  {
    // With one: it gets the socket and every byte read so far.
    Options options;
    // The handler owns the socket, so the connection closes when its coroutine is done, and that
    // lets the client's read_to_end return. The error code it returns decides the outcome: success
    // counts as an orderly end.
    options.http2 = [](tcp::socket socket, std::string received) -> asio::awaitable<boost::system::error_code> {
      std::string reply = received.rfind(std::string(kHttp2Preface), 0) == 0 ? "h2 " : "not h2 ";
      reply += std::to_string(received.size());
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return ec;
    };
    TestServer server(options);
    Client client(server.address());
    client.send(preface + settings);
    // The preface has 24 bytes and settings 9, so the handler is given 33: nothing the driver had
    // already read is lost.
    EXPECT_EQ(client.read_to_end(), "h2 33");
    auto outcomes = server.wait_for_ends(1);
    EXPECT_FALSE(outcomes[0].error.has_value());
  }
}

TEST(Http1Driver, BrokenConnectionsEndAndFreeEverything) {
  enum class End { Close, HalfClose, Reset };
  struct Case {
    const char* name;
    std::string sent;
    End end;
    std::optional<ErrorKind> expected;
    std::size_t service_calls;
  };
  // A connection that ends before its first byte is no error; one byte of a head makes it an
  // incomplete message. The service is called once the head is complete, so the broken bodies
  // count one call. In the half-sent chunk the size "10" is hexadecimal: 16 bytes are announced
  // and 3 arrive.
  const Case cases[] = {
      {"idle close", "", End::Close, std::nullopt, 0},
      {"half-sent head", "GET / HTTP/1.1\r\nHost: x", End::HalfClose, ErrorKind::IncompleteMessage, 0},
      {"half-sent preface", "PRI * HTTP/2.0\r\n", End::HalfClose, ErrorKind::IncompleteMessage, 0},
      {"half-sent body", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", End::HalfClose,
       ErrorKind::IncompleteMessage, 1},
      {"half-sent chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", End::HalfClose,
       ErrorKind::IncompleteMessage, 1},
      {"reset in head", "GET / HTTP/1.1\r\nHost: x", End::Reset, ErrorKind::Io, 0},
      {"reset in body", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", End::Reset, ErrorKind::Io, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Client client(server.address());
    if (!c.sent.empty()) client.send(c.sent);
    // Where the service takes part, it starts on the body before the client goes. Where it
    // does not, the end may come before or after the driver read what was sent: the outcome
    // is the same.
    ASSERT_TRUE(testing::eventually([&] { return server.service().seen().size() >= c.service_calls; }));
    switch (c.end) {
      case End::Close: client.shutdown_write(); break;
      case End::HalfClose: client.shutdown_write(); break;
      case End::Reset: client.reset(); break;
    }
    auto outcomes = server.wait_for_ends(1);
    ASSERT_EQ(outcomes.size(), 1u);
    if (c.expected) {
      ASSERT_TRUE(outcomes[0].error.has_value());
      EXPECT_EQ(outcomes[0].error->kind, *c.expected) << outcomes[0].error->debug();
    } else {
      EXPECT_FALSE(outcomes[0].error.has_value()) << outcomes[0].error->debug();
    }
    // Checked again after the end, so that a call made late, on a head that was cut off, would
    // show.
    EXPECT_EQ(server.service().seen().size(), c.service_calls);
  }
}

TEST(Http1Driver, MalformedHeadsAreAnsweredAndEndTheConnection) {
  // The driver answers these itself. "HTTP/2.0" in an ordinary request line is just a bad version,
  // unlike the full preface, which gets no answer. Two lengths that disagree leave the end of the
  // body open.
  const std::pair<const char*, const char*> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  TestServer server;
  for (const auto& [request, status_line] : cases) {
    Client client(server.address());
    client.send(request);
    auto response = client.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status_line, status_line) << request;
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(has_date_header(*response));
    EXPECT_EQ(client.read_to_end(), "");
  }
  for (const auto& outcome : server.wait_for_ends(std::size(cases))) {
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, ErrorKind::Parse);
  }
  // All six refusals came before the service was involved.
  EXPECT_TRUE(server.service().seen().empty());
}

TEST(UnroutableTarget, Table) {
  // An empty optional means that the target can be routed. The bytes c0 af can occur in no UTF-8
  // text, but they stand in the query; "/caf\xc3" stops in the middle of a two-byte character.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"/orders", std::nullopt},
      {"/ok?\xc0\xaf", std::nullopt},  // the query is never read
      {"http://example.com/a/b?x=1", std::nullopt},
      {"*", kTargetNotAbsolutePath},
      {"example.com:443", kTargetNotAbsolutePath},
      {"example", kTargetNotAbsolutePath},
      {"/\xff\xfe", kTargetNotUtf8},
      {"/caf\xc3", kTargetNotUtf8},
  };
  for (const auto& [target, refusal] : cases) {
    // Nothing but the target is filled in, so the verdict has to follow from it alone.
    HttpRequest request;
    request.target = target;
    EXPECT_EQ(unroutable_target(request), refusal) << target;
  }
}

TEST(Http1Driver, EveryTargetReachesTheService) {
  // What a target means is the service's business: a relay answers 405 for a method it does
  // not serve, whatever the target, and an admin router its own 404.
  const std::pair<std::string, std::string> cases[] = {
      {"OPTIONS * HTTP/1.1\r\n\r\n", "*"},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", ""},
      {"PUT * HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "*"},
      {"GET /ok?\xc0\xaf HTTP/1.1\r\n\r\n", "/ok"},
      {"GET http://example.com/a/b?x=1 HTTP/1.1\r\n\r\n", "/a/b"},
  };
  TestServer server;
  // One client sends all the requests, so each target must also leave the connection usable. The
  // body of the PUT is not read by the service and has to be skipped before the next request.
  Client client(server.address());
  for (const auto& [request, path] : cases) {
    client.send(request);
    expect_ok(client.read_response(), path);
  }
  EXPECT_EQ(server.service().seen().size(), std::size(cases));
}

TEST(Http1Driver, LongHeaderFieldsThatFitTheHeadAreServed) {
  TestServer server;
  // The first three sizes lie around 65535, the largest number that 16 bits can hold; the others
  // are well past it.
  for (std::size_t size : {65'534u, 65'535u, 65'536u, 70'000u, 300'000u}) {
    Client client(server.address());
    client.send("GET /big HTTP/1.1\r\nx-big: " + std::string(size, 'b') + "\r\n\r\n");
    expect_ok(client.read_response(), "/big");
  }
  {
    Client client(server.address());
    // Here the name of the field is long instead of its value.
    client.send("GET /name HTTP/1.1\r\nx-" + std::string(70'000, 'n') + ": v\r\n\r\n");
    expect_ok(client.read_response(), "/name");
  }
  auto seen = server.service().seen();
  ASSERT_EQ(seen.size(), 6u);
  // Five sizes and one long name make six requests, sent one connection after another, so index 4
  // is the last size of the loop.
  EXPECT_EQ(seen[4].big_header, 300'000u);
  for (const auto& outcome : server.wait_for_ends(6)) {
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->debug();
    // Looked at separately, because a connection that ended with an exception leaves error empty.
    EXPECT_EQ(outcome.exception, "");
  }
}

TEST(Http1Driver, HeadLimitCountsTheWholeHead) {
  // One field takes 5 + 10000 + 2 = 10007 bytes. Fifty of them, 500350 bytes, are refused below
  // and forty, 400280 bytes, are served, so the limit lies in between.
  const std::string field = "x-f: " + std::string(10'000, 'f') + "\r\n";
  auto fields = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += field;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> sends;
    bool served;
  };
  // The same total is tried in one send, in many, and split between target and fields, because the
  // limit must hold for the sum and not for one read or one field. The last row has body bytes
  // right behind the head, which must not count towards it.
  const std::vector<Case> cases = {
      {"many fields in one send", {"GET /h HTTP/1.1\r\n" + fields(50) + "\r\n"}, false},
      {"many fields, one send each", [&] {
         std::vector<std::string> sends{"GET /h HTTP/1.1\r\n"};
         for (int i = 0; i < 50; ++i) sends.push_back(field);
         sends.push_back("\r\n");
         return sends;
       }(), false},
      // Small fields that the first reads consume whole, then the rest of a head just over the limit.
      {"just over the limit in small fields", [&] {
         std::string small = "x-s: " + std::string(993, 's') + "\r\n";  // 1000 bytes
         std::string head = "GET /h HTTP/1.1\r\n";
         while (head.size() <= kMaxReadBuffer) head += small;
         // The loop above stops at the first length over kMaxReadBuffer, so the head exceeds it by
         // at most one 1000-byte field plus the closing line end. The first 4096 bytes go out on
         // their own.
         return std::vector<std::string>{head.substr(0, 4096), head.substr(4096) + "\r\n"};
       }(), false},
      {"a long target and long fields", {"GET /" + std::string(300'000, 't') + " HTTP/1.1\r\n" + fields(15) + "\r\n"},
       false},
      {"just inside the limit, body in the same send",
       {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n" + fields(40) + "\r\nhello"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Client client(server.address());
    // Sending must succeed for refused heads as well: the server goes on taking in bytes after it
    // has given up on the head.
    for (const auto& piece : c.sends) EXPECT_TRUE(client.send(piece));
    if (c.served) {
      auto response = client.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
      continue;
    }
    std::string answer = client.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 100);
    auto outcomes = server.wait_for_ends(1);
    ASSERT_TRUE(outcomes[0].error.has_value());
    EXPECT_EQ(outcomes[0].error->kind, ErrorKind::HeadTooLarge);
    EXPECT_TRUE(server.service().seen().empty());
  }
}

TEST(Http1Driver, HeadFieldsCountWithTheirOverhead) {
  // A field of `size` bytes on its line ("x-NNN: " + value + CRLF).
  auto field = [](std::size_t i, std::size_t size) {
    // Starting at 1000 gives names of one length for the first 9000 fields: "x-1000: " has 8
    // bytes, so a 12-byte line has a 2-byte value. From 10000 on the name has 9 and the value 1.
    // size must cover the name and the line end, or the unsigned subtraction below wraps around.
    std::string name = "x-" + std::to_string(1000 + i) + ": ";
    return name + std::string(size - name.size() - 2, 'v') + "\r\n";
  };
  const std::string request_line = "GET /h HTTP/1.1\r\n";
  // A head of `fields` fields whose raw bytes fall `short_by` short of kMaxReadBuffer.
  auto head = [&](std::size_t fields, std::size_t short_by) {
    // What is left for field lines after the request line and the 2 bytes of the blank line.
    std::size_t room = kMaxReadBuffer - short_by - request_line.size() - 2;
    std::string out = request_line;
    // The remainder goes to the first fields, one byte each, so that the lines add up to room
    // exactly. With room 1000 and 99 fields, 10 fields get 11 bytes and 89 get 10: 110 + 890 =
    // 1000.
    for (std::size_t i = 0; i < fields; ++i) out += field(i, room / fields + (i < room % fields ? 1 : 0));
    return out + "\r\n";
  };
  auto tiny = [&](std::size_t fields) {
    std::string out = request_line;
    for (std::size_t i = 0; i < fields; ++i) out += field(i, 12);
    return out + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    bool served;
  };
  // The limit counts kFieldOverhead for each field on top of its bytes. With 99 fields, falling 99
  // overheads short lands exactly on kMaxReadBuffer and is served; one byte less of a gap is one
  // too many and is refused.
  const Case cases[] = {
      {"the most fields", tiny(kMaxHeaderFields), true},
      {"one field too many", tiny(kMaxHeaderFields + 1), false},
      {"a head of tiny fields", tiny(20'000), false},
      {"bytes and overhead just fit", head(99, 99 * kFieldOverhead), true},
      {"the bytes fit, not with the overhead", head(99, 99 * kFieldOverhead - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Client client(server.address());
    EXPECT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large");
    // A served connection would stay open for a next request; ending the client's side lets it
    // finish.
    client.shutdown_write();
    auto outcomes = server.wait_for_ends(1);
    EXPECT_EQ(outcomes[0].error.has_value(), !c.served);
    if (outcomes[0].error) {
      EXPECT_EQ(outcomes[0].error->kind, ErrorKind::HeadTooLarge);
    }
    EXPECT_EQ(server.service().seen().size(), c.served ? 1u : 0u);
  }
}

TEST(Http1Driver, EarlyAnswersAreReadableWhileTheClientStillSends) {
  // Each client sends its whole request before it reads, through a small send buffer; the
  // server answers before it has read it all and ends the connection. Had it closed with the
  // rest unread, the reset would cut the client's sending short and lose the answer.
  constexpr int kSendBuffer = 16384;
  // 1 << 20 is 1048576 bytes, the Content-Length used below and, as hexadecimal 100000, the size
  // of the single chunk.
  const std::string body(1 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    // A 413 is an ordinary answer of the service, so the connection ends without an error. The 431
    // and the 400 come from the driver, which reports why it gave up.
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"413 from the service", "POST /limited HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + body,
       "HTTP/1.1 413 Payload Too Large", std::nullopt},
      {"413 to a chunked body", "POST /limited HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + body + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", std::nullopt},
      {"431 to the head", "GET /h HTTP/1.1\r\nx-big: " + body + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ErrorKind::HeadTooLarge},
      {"400 to the head", "GARBAGE\r\n\r\n" + body, "HTTP/1.1 400 Bad Request", ErrorKind::Parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    Client client(server.address(), kSendBuffer);
    EXPECT_TRUE(client.send(c.request));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.status_line);
    // The client has closed nothing yet, so this end comes from the server, which finishes its own
    // side first.
    EXPECT_EQ(client.read_to_end(), "");
    client.shutdown_write();
    auto outcomes = server.wait_for_ends(1);
    EXPECT_EQ(outcomes[0].error.has_value(), c.error.has_value());
    if (outcomes[0].error && c.error) {
      EXPECT_EQ(outcomes[0].error->kind, *c.error);
    }
  }
}

TEST(Http1Driver, DiscardingAfterAnEarlyAnswerIsBounded) {
  // A client that sends far more than the server discards after its answer: it can read the
  // answer while it sends, and the server ends the connection all the same.
  TestServer server;
  Client client(server.address());
  // A multiple of the discard bound, large enough that the rest does not simply vanish into the
  // kernel's buffers.
  const std::size_t declared = 64 * kEarlyAnswerDiscard;
  ASSERT_TRUE(client.send("POST /limited HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n"));
  std::atomic<bool> sending_failed{false};
  // Sending and reading at the same time needs a second thread. The two can share the client
  // because send() uses only fd_, while the received bytes in pending_ belong to the reading side.
  std::thread sender([&] {
    const std::string piece(65536, 'b');
    for (std::size_t sent = 0; sent < declared; sent += piece.size()) {
      if (!client.send(piece)) {
        sending_failed = true;
        return;
      }
    }
  });
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 413 Payload Too Large");
  sender.join();
  // A failed send shows that the server stopped taking bytes before the declared length was
  // reached.
  EXPECT_TRUE(sending_failed);
  auto outcomes = server.wait_for_ends(1);
  // Cutting the client off is still an orderly end for the driver, since the service had answered.
  EXPECT_FALSE(outcomes[0].error.has_value());
}

TEST(Http1Driver, BodiesWhoseEndIsUnknownAreRefused) {
  // Each request carries bytes that a driver ignoring its framing would serve as a second
  // request ("smuggled"); none may reach the service.
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n";
  struct Case {
    std::string head;
    const char* status_line;
  };
  // A body is refused with 400 when chunked is not the one final coding, when a length stands
  // beside a transfer coding, when lengths differ, or when HTTP/1.0 uses a coding at all. With
  // gzip before a final chunked the end of the body is clear but the coding is not supported,
  // hence 501.
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked;x=1\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding:\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5, 6\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  TestServer server;
  for (const auto& c : cases) {
    Client client(server.address());
    // Each head ends with one line end; the second one added here closes it.
    client.send(c.head + "\r\n" + smuggled);
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.head;
    EXPECT_EQ(response->status_line, c.status_line) << c.head;
    EXPECT_EQ(response->header("connection"), "close") << c.head;
    EXPECT_EQ(client.read_to_end(), "") << c.head;
  }
  for (const auto& outcome : server.wait_for_ends(std::size(cases))) {
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, ErrorKind::Parse);
  }
  EXPECT_TRUE(server.service().seen().empty());
}

TEST(Http1Driver, ResponseFraming) {
  TestServer server;
  Client client(server.address());

  // HEAD: the length of the body that a GET would get, no body bytes.
  client.send("HEAD /sized HTTP/1.1\r\n\r\n");
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  // "/sized" is 6 bytes long, the body that the same GET would get.
  EXPECT_EQ(head->header("content-length"), "6");
  client.send("GET /next HTTP/1.1\r\n\r\n");
  expect_ok(client.read_response(), "/next");

  // The service's headers in lower case; framing and date are the driver's; no header breaks the head.
  client.send("GET /headers HTTP/1.1\r\n\r\n");
  auto custom = client.read_response();
  expect_ok(custom, "ok");
  EXPECT_EQ(custom->header("content-type"), "text/plain");
  EXPECT_EQ(custom->header("x-mixed-case"), "v");
  EXPECT_EQ(custom->header("content-length"), "2");
  EXPECT_FALSE(custom->has("bad"));
  EXPECT_FALSE(custom->has("injected"));
  // The whole head is searched, because the map keeps one value per name and would hide a second
  // date line.
  EXPECT_EQ(custom->head.find("yesterday"), std::string::npos);

  // Statuses without a body.
  const std::pair<const char*, const char*> bodiless[] = {{"204", "HTTP/1.1 204 No Content"},
                                                          {"304", "HTTP/1.1 304 Not Modified"}};
  for (const auto& [code, status_line] : bodiless) {
    client.send(std::string("GET /status/") + code + " HTTP/1.1\r\n\r\n");
    // Read like a HEAD answer, without a body. The service did set the body "x" here; if the
    // driver sent it, it would show in front of the next status line.
    auto response = client.read_response(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, status_line);
    EXPECT_FALSE(response->has("content-length"));
  }
  client.send("GET /status/405 HTTP/1.1\r\n\r\n");
  auto refused = client.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(refused->body, "x");
}

TEST(Http1Driver, UnreadBodyIsSkippedOrClosesTheConnection) {
  TestServer server;
  {
    Client client(server.address());
    // All ten bytes are already there, so skipping them costs little and the connection can be
    // kept.
    client.send("POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
    expect_ok(client.read_response(), "ignored");
    client.send("GET /after HTTP/1.1\r\n\r\n");
    expect_ok(client.read_response(), "/after");
  }
  {
    Client client(server.address());
    // Here 999990 bytes are still to come. The driver closes instead of waiting for them, and says
    // so in the connection header.
    client.send("POST /ignore HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n0123456789");
    auto response = client.read_response();
    expect_ok(response, "ignored");
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_EQ(client.read_to_end(), "");
  }
  for (const auto& outcome : server.wait_for_ends(2)) EXPECT_FALSE(outcome.error.has_value());
}

TEST(Http1Driver, FatalErrorInTheServiceClosesUnanswered) {
  TestServer server;
  Client client(server.address());
  client.send("GET /fatal HTTP/1.1\r\n\r\n");
  // The client gets no bytes at all, not even an error status.
  EXPECT_EQ(client.read_to_end(), "");
  auto outcomes = server.wait_for_ends(1);
  EXPECT_EQ(outcomes[0].exception, "boom");
}

TEST(Http1DriverConcurrency, ManyConnectionsInParallel) {
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  // Four threads share eight connections, so the service and the outcome log are entered from
  // several threads at once.
  TestServer server({}, 4);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.address());
      for (int r = 0; r < kRequests; ++r) {
        // Every body is different, such as "c3r17", so an answer that went to the wrong connection
        // or came out of order is not counted.
        std::string body = "c" + std::to_string(c) + "r" + std::to_string(r);
        client.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        auto response = client.read_response();
        // Counted here and compared once after the joins: 8 clients with 25 requests each must
        // give 200.
        if (response && response->body == body) answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // Each client closes when its thread's function returns, so by now all eight connections are on
  // their way to an end.
  for (const auto& outcome : server.wait_for_ends(kClients)) EXPECT_FALSE(outcome.error.has_value());
}

}  // namespace
}  // namespace tallowbrine::http::http1
