#include "http/http2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"
#include "http/http1.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "tasks/admin_api_task.h"

namespace tallowbrine::http::http2 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking HTTP/2 client over nghttp2's client session, bounded by a poll timeout so
// that a broken server fails the test instead of hanging it.
class Client {
 public:
  struct Reply {
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // RST_STREAM code, 0 for a clean end
    bool reset = false;       // an RST_STREAM came, whatever its code
    unsigned status() const { return headers.count(":status") ? std::stoul(headers.at(":status")) : 0; }
  };

  // `settings`: the client's SETTINGS, none by default.
  explicit Client(std::uint16_t port, std::vector<nghttp2_settings_entry> settings = {}) {
    fd_ = connect_to(port);
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::on_close);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);  // heads past the server's limits
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    submit_settings(std::move(settings));
  }
  void submit_settings(std::vector<nghttp2_settings_entry> settings) {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
  }

  std::int32_t submit(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    auto* source = body ? new Upload{std::move(*body), 0, 0} : nullptr;
    provider.source.ptr = source;
    provider.read_callback = &Client::read_upload;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), source ? &provider : nullptr, source);
    if (source) source->id = id;
    uploads_.emplace_back(source);
    replies_[id];
    return id;
  }

  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until every stream in `ids` is closed or the connection ends.
  void wait(const std::vector<std::int32_t>& ids) {
    wait_until(ids, [](const Reply& reply) { return reply.closed; });
  }
  // Exchanges frames until `done` holds for the reply of every stream in `ids`.
  template <typename Done>
  void wait_until(const std::vector<std::int32_t>& ids, Done done) {
    for (;;) {
      flush();
      bool all = true;
      for (auto id : ids) all = all && done(replies_[id]);
      if (all || eof_) return;
      if (!receive_once()) return;
    }
  }
  // Whether the body of stream `id` was sent to its end.
  bool uploaded(std::int32_t id) const {
    for (const auto& upload : uploads_) {
      if (upload && upload->id == id) return upload->sent == upload->bytes.size();
    }
    return false;
  }
  Reply& reply(std::int32_t id) { return replies_[id]; }
  bool eof() const { return eof_; }

 private:
  struct Upload {
    std::string bytes;
    std::size_t sent;
    std::int32_t id;
  };

  void flush() {
    for (;;) {
      const std::uint8_t* data;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      if (::send(fd_, data, n, MSG_NOSIGNAL) != n) return;
    }
  }
  bool receive_once() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "no answer within 10 s";
      return false;
    }
    char buffer[16384];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer), n);
    return true;
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    std::size_t n = std::min(length, upload->bytes.size() - upload->sent);
    std::memcpy(buf, upload->bytes.data() + upload->sent, n);
    upload->sent += n;
    if (upload->sent == upload->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    static_cast<Client*>(self)->replies_[frame->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* self) {
    static_cast<Client*>(self)->replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) static_cast<Client*>(self)->replies_[frame->hd.stream_id].reset = true;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* self) {
    auto& reply = static_cast<Client*>(self)->replies_[id];
    reply.closed = true;
    reply.error = error;
    return 0;
  }

  int fd_;
  nghttp2_session* session_;
  std::map<std::int32_t, Reply> replies_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool eof_ = false;
};

constexpr std::size_t kSmallBody = 1000;

// What each route reads of a body: /echo the most the driver gathers, /small kSmallBody.
std::size_t test_body_limit(const HttpRequest& head) {
  if (head.path() == "/echo") return kMaxBufferedBody;
  if (head.path() == "/small") return kSmallBody;
  return 0;
}

std::atomic<bool> g_release{false};
std::atomic<int> g_blocked{0};

runtime::Task<HttpResponse> test_service(HttpRequest request) {
  HttpResponse response;
  std::string_view path = request.path();
  if (path == "/echo") {
    BodyChunk body = co_await request.body.read_all();
    response.headers.emplace_back("X-Method", request.method_text);
    response.headers.emplace_back("x-cookie", std::string(request.headers["cookie"]));
    response.headers.emplace_back("connection", "close");  // connection-specific: dropped
    response.body = std::to_string(body.data.size());
  } else if (path == "/text") {
    response.headers.emplace_back("content-type", "text/plain");
    response.body = std::string(100000, 'x');
  } else if (path == "/small") {
    // Reads what its body limit (kSmallBody) lets through, like a JSON route.
    BodyChunk body = co_await request.body.read_all();
    response.status = body.data.size() > kSmallBody ? 413 : 200;
    response.body = std::to_string(body.data.size());
  } else if (path == "/ignore") {
    // Its body limit is 0: nothing is gathered, whatever the client sends.
    BodyChunk body = co_await request.body.read_all();
    response.body = std::to_string(body.data.size());
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/block") {
    ++g_blocked;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!g_release) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --g_blocked;
  } else {
    response.status = 404;
  }
  co_return response;
}

class Http2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    server_ = runtime::spawn(runtime_.executor(), [a = std::move(acceptor), ctx = stop_.context()]() mutable {
      return tasks::admin_api_task::serve(std::move(a), test_service, ctx, test_body_limit);
    });
  }
  void TearDown() override { runtime_.shutdown(); }

  // What a raw connection receives after sending `bytes` and closing its sending side.
  std::string raw_exchange(std::string_view bytes) {
    int fd = Client::connect_to(port_);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) {
        ADD_FAILURE() << "connection not ended within 10 s";
        break;
      }
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, n);
    }
    ::close(fd);
    return received;
  }

  runtime::Runtime runtime_{2};
  runtime::StopHandle stop_;  // never stopped: the server runs until the runtime shuts down
  runtime::JoinHandle server_;
  std::uint16_t port_ = 0;
};

TEST_F(Http2Server, ServesRequestsWithHeadersBodiesAndHead) {
  Client client(port_);
  auto echo = client.submit("POST", "/echo?q=1", {{"cookie", "a=1"}, {"cookie", "jwt=t"}}, std::string(100000, 'b'));
  auto big = client.submit("POST", "/echo", {}, std::string(3 * 1024 * 1024, 'c'));
  auto text = client.submit("GET", "/text");
  auto head = client.submit("HEAD", "/text");
  auto missing = client.submit("GET", "/nothing");
  client.wait({echo, big, text, head, missing});

  EXPECT_EQ(client.reply(echo).status(), 200u);
  EXPECT_EQ(client.reply(echo).body, "100000");  // across DATA frames and window updates
  EXPECT_EQ(client.reply(echo).headers["x-method"], "POST");
  EXPECT_EQ(client.reply(echo).headers["x-cookie"], "a=1; jwt=t");
  EXPECT_EQ(client.reply(echo).headers.count("connection"), 0u);
  EXPECT_EQ(client.reply(echo).headers["content-length"], "6");
  EXPECT_EQ(client.reply(echo).headers.count("date"), 1u);
  // The body is gathered up to one byte past the largest any route reads.
  EXPECT_EQ(client.reply(big).body, std::to_string(kMaxBufferedBody));
  EXPECT_EQ(client.reply(text).body.size(), 100000u);
  EXPECT_EQ(client.reply(head).status(), 200u);
  EXPECT_EQ(client.reply(head).headers["content-length"], "100000");
  EXPECT_EQ(client.reply(head).headers["content-type"], "text/plain");
  EXPECT_EQ(client.reply(head).body, "");
  EXPECT_EQ(client.reply(missing).status(), 404u);
  EXPECT_EQ(client.reply(missing).headers.count("content-length"), 1u);
}

TEST_F(Http2Server, AFailingRequestEndsOnlyItsStream) {
  Client client(port_);
  auto failing = client.submit("GET", "/throw");
  auto fine = client.submit("GET", "/echo");
  client.wait({failing, fine});
  EXPECT_TRUE(client.reply(failing).closed);
  EXPECT_EQ(client.reply(failing).error, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.reply(fine).status(), 200u);
  auto after = client.submit("GET", "/echo");
  client.wait({after});
  EXPECT_EQ(client.reply(after).status(), 200u);
  EXPECT_FALSE(client.eof());
}

// Parallel requests of one connection, run under ThreadSanitizer.
class Http2Concurrency : public Http2Server {};

TEST_F(Http2Concurrency, ParallelStreamsOnOneConnection) {
  Client client(port_);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(i % 3 == 0 ? client.submit("GET", "/text")
                             : client.submit("POST", "/echo", {}, std::string(static_cast<std::size_t>(i) * 1000, 'p')));
  }
  client.wait(ids);
  for (int i = 0; i < 60; ++i) {
    auto& reply = client.reply(ids[i]);
    EXPECT_EQ(reply.status(), 200u);
    EXPECT_EQ(reply.body, i % 3 == 0 ? std::string(100000, 'x') : std::to_string(i * 1000));
  }
}

TEST_F(Http2Concurrency, ResetStreamsStillCountWhileTheirRequestsRun) {
  g_release = false;
  Client client(port_);
  std::vector<std::int32_t> blocked;
  for (std::size_t i = 0; i < kMaxConcurrentStreams; ++i) blocked.push_back(client.submit("GET", "/block"));
  client.wait({});
  ASSERT_TRUE(testing::eventually([] { return g_blocked == static_cast<int>(kMaxConcurrentStreams); }))
      << g_blocked;
  for (auto id : blocked) client.reset(id);
  auto refused = client.submit("GET", "/echo");
  client.wait({refused});
  EXPECT_EQ(client.reply(refused).error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  g_release = true;
  // The finished requests' answers reach streams that are gone; the connection goes on, and
  // once those answers are in, their places are free: a request is refused until then and
  // served from then on.
  bool served = testing::eventually([&] {
    auto id = client.submit("GET", "/echo");
    client.wait({id});
    if (client.eof() || client.reply(id).status() == 200u) return true;
    EXPECT_EQ(client.reply(id).error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
    return false;
  });
  EXPECT_TRUE(served);
  EXPECT_FALSE(client.eof());
  EXPECT_TRUE(testing::eventually([] { return g_blocked == 0; }));
}

TEST_F(Http2Server, MalformedFramesEndOnlyTheirConnection) {
  std::string preface(http1::kHttp2Preface);
  Client healthy(port_);
  auto before = healthy.submit("GET", "/echo");
  healthy.wait({before});
  // A SETTINGS frame whose length is not a multiple of 6: a connection error.
  std::string bad_settings = preface + std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00" "abcde", 14);
  std::string answer = raw_exchange(bad_settings);
  EXPECT_NE(answer.find('\x07'), std::string::npos) << "a GOAWAY frame";  // type 7
  // Garbage right after the preface: an unknown first frame is not SETTINGS.
  (void)raw_exchange(preface + std::string(64, '\xff'));
  auto after = healthy.submit("GET", "/echo");
  healthy.wait({after});
  EXPECT_EQ(healthy.reply(after).status(), 200u);
}

TEST_F(Http2Server, OnlyTheFullPrefaceSelectsHttp2) {
  // Closing before the choice is made ends silently, whatever part of the preface arrived.
  for (std::size_t n : {0u, 1u, 10u, 23u}) {
    EXPECT_EQ(raw_exchange(http1::kHttp2Preface.substr(0, n)), "") << n;
  }
  // An HTTP/1 request asking to upgrade to h2c stays HTTP/1.
  std::string answer = raw_exchange(
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // "PRI" with another version is HTTP/1 too (and an unknown method there).
  answer = raw_exchange("PRI * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
}

TEST_F(Http2Server, EarlyAnswersAreReadableThenTheRestIsBounded) {
  Client client(port_);
  // Over the route's limit: answered 413 before the body ends; the rest is read and
  // discarded, so the client finishes sending and the stream ends cleanly.
  auto over = client.submit("POST", "/small", {}, std::string(1 << 20, 's'));
  // A route that reads no body: answered at once, nothing gathered.
  auto ignored = client.submit("POST", "/ignore", {}, std::string(1 << 20, 'i'));
  // More than is discarded after the answer: the answer, then RST_STREAM NO_ERROR.
  auto flood = client.submit("POST", "/small", {}, std::string(3 * kEarlyAnswerDiscard, 'f'));
  client.wait({over, ignored, flood});

  EXPECT_EQ(client.reply(over).status(), 413u);
  EXPECT_EQ(client.reply(over).body, std::to_string(kSmallBody + 1));
  EXPECT_FALSE(client.reply(over).reset);
  EXPECT_TRUE(client.uploaded(over));
  EXPECT_EQ(client.reply(ignored).status(), 200u);
  EXPECT_EQ(client.reply(ignored).body, "0");
  EXPECT_FALSE(client.reply(ignored).reset);
  EXPECT_TRUE(client.uploaded(ignored));
  EXPECT_EQ(client.reply(flood).status(), 413u);
  EXPECT_TRUE(client.reply(flood).reset);
  EXPECT_EQ(client.reply(flood).error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(client.uploaded(flood));

  auto after = client.submit("GET", "/echo");
  client.wait({after});
  EXPECT_EQ(client.reply(after).status(), 200u);
}

TEST_F(Http2Server, HeadFieldsCountWithTheirOverhead) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto numbered = [](std::size_t n, std::size_t value_size) {
    Fields fields;
    for (std::size_t i = 0; i < n; ++i) fields.emplace_back("x-" + std::to_string(1000 + i), std::string(value_size, 'v'));
    return fields;
  };
  // The pseudo-header fields Client::submit sends for GET /echo, with their overhead.
  const std::size_t pseudo = std::string_view(":method" "GET" ":path" "/echo" ":scheme" "http" ":authority" "localhost").size() +
                             4 * kFieldOverhead;
  // A head that fills the limit but for `short_by` bytes: 98 equal fields (small enough for
  // the client to index, so they cost a byte each on the wire: a header block may span only
  // a few frames) and two long ones with the rest.
  auto filling = [&](std::size_t short_by) {
    Fields fields(98, {"x-a", std::string(3000, '0')});
    std::size_t rest = kMaxHeaderBytes - short_by - pseudo - 100 * (3 + kFieldOverhead) - 98 * 3000;
    fields.emplace_back("x-b", std::string(rest / 2, '0'));
    fields.emplace_back("x-c", std::string(rest - rest / 2, '0'));
    return fields;
  };
  Fields one_over = filling(0);
  one_over.back().second += 'v';
  struct Case {
    const char* name;
    Fields fields;
    unsigned status;
  };
  const Case cases[] = {
      {"the most fields", numbered(kMaxHeaderFields, 1), 200},
      {"one field too many", numbered(kMaxHeaderFields + 1, 1), 431},
      {"many one-byte fields", Fields(20'000, {"a", ""}), 431},
      {"bytes and overhead just fit", filling(0), 200},
      {"one byte over", one_over, 431},
  };
  Client client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = client.submit("GET", "/echo", c.fields);
    client.wait({id});
    EXPECT_EQ(client.reply(id).status(), c.status);
    EXPECT_EQ(client.reply(id).error, 0u);
  }
  EXPECT_FALSE(client.eof());
}

TEST_F(Http2Server, RequestBudgetRefusesTheStreamsPastIt) {
  // Three bodies of the largest size gathered at once pass the connection's request budget:
  // a stream whose DATA does not fit is refused (and may be sent again), one always fits.
  static_assert(3 * (kMaxBufferedBody - 1) > kRequestBudget);
  Client client(port_);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.submit("POST", "/echo", {}, std::string(kMaxBufferedBody - 1, 'b')));
  client.wait(ids);
  int served = 0, refused = 0;
  for (auto id : ids) {
    const auto& reply = client.reply(id);
    if (reply.status() == 200u) {
      EXPECT_EQ(reply.body, std::to_string(kMaxBufferedBody - 1));
      ++served;
    } else {
      EXPECT_EQ(reply.error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
      ++refused;
    }
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(refused, 1);
  auto again = client.submit("POST", "/echo", {}, std::string(kMaxBufferedBody - 1, 'b'));
  client.wait({again});
  EXPECT_EQ(client.reply(again).status(), 200u);
}

TEST_F(Http2Server, ResponseBudgetResetsStalledStreams) {
  // The client's windows start closed: every response is held back. Past the budget, the
  // stalled streams are reset; once the windows open, the others get their whole bodies.
  constexpr std::size_t kStreams = 60;
  constexpr std::size_t kBody = 100000;  // the size of /text
  Client client(port_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client.submit("GET", "/text"));
  client.wait_until(ids, [](const Client::Reply& reply) { return reply.status() != 0 || reply.closed; });
  client.submit_settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}});
  client.wait(ids);
  std::size_t whole = 0, reset = 0;
  for (auto id : ids) {
    const auto& reply = client.reply(id);
    if (reply.reset) {
      EXPECT_EQ(reply.error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
      ++reset;
    } else {
      EXPECT_EQ(reply.body.size(), kBody);
      ++whole;
    }
  }
  EXPECT_LE(whole, kResponseBudget / kBody + 1);
  EXPECT_EQ(whole + reset, kStreams);
  EXPECT_FALSE(client.eof());
}

}  // namespace
}  // namespace tallowbrine::http::http2
