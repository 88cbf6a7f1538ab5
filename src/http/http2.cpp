/*
 * Serves one HTTP/2 connection by moving bytes between the socket and an nghttp2 session, whose
 * callbacks gather each request and hand it to the service. A reader coroutine feeds received
 * bytes in, a writer coroutine drains the session's output, and both run on one strand with all
 * session state, so no lock is needed. Service calls run on the pool in parallel and post their
 * answers back to that strand. Two connection-wide counters bound memory: request bytes held until
 * their answer is in, and response bytes not yet sent. Whatever queues output must wake the
 * writer, which otherwise sleeps.
 */
#include "http/http2.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "http/http1.h"
#include "text/ascii.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tallowbrine::http::http2 {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
// Completions arrive as tuples holding the error code, so a socket error or a cancelled wait is a
// value to test and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>{});

// Output gathered from the session before one socket write.
constexpr std::size_t kWriteBatch = 65536;

// The state of one request and its answer, from the request's HEADERS frame until nghttp2 closes
// the stream. A reset empties it but leaves the entry in place, so references to it stay valid
// until on_stream_close.
struct Stream {
  HttpRequest request;  // the head as it arrives; the service's once dispatched
  std::vector<std::string> cookies;
  std::size_t header_bytes = 0;   // with kFieldOverhead a field
  std::size_t fields = 0;         // regular fields, the pseudo-header fields not counted
  bool head_refused = false;      // over the head limits: answered 431 without the service
  bool is_head = false;
  std::string body;
  std::size_t body_cap = 0;       // bytes gathered at most: what the service reads, plus one
  std::size_t held = 0;           // this stream's part of the connection's request budget
  bool dispatched = false;        // the service has the request, or it was answered without
  bool request_complete = false;  // the client ended its side
  bool answered = false;          // our side ended first: the rest of the body is discarded
  std::size_t discarded_after_answer = 0;
  bool reset_sent = false;
  std::string response_body;
  std::size_t sent = 0;

  std::size_t unsent() const { return response_body.size() - sent; }
};

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// Connection-specific fields have no place in HTTP/2 (RFC 9113 8.2.2); framing and the date
// are the driver's.
bool is_dropped_header(std::string_view name) {
  for (std::string_view dropped : {"content-length", "transfer-encoding", "connection", "date", "keep-alive",
                                   "proxy-connection", "upgrade"}) {
    if (name == dropped) return true;
  }
  return false;
}

// Refusing ':' keeps a service from slipping in a pseudo-header such as ":status". Upper case is
// refused too, so callers lower the name first.
bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// The result only points into the two strings, which must stay alive and unmoved until nghttp2 has
// been given it. Without a no-copy flag nghttp2 copies them during the submit call, so they may go
// afterwards.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Shared ownership lets a service task that outlives the connection still post its result to a
// live object. Everything but the service call itself must run on the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpService service, BodyLimit body_limit)
      : socket_(std::move(socket)),
        pool_(socket_.get_executor()),
        strand_(asio::make_strand(pool_)),
        wake_(strand_),
        service_(std::move(service)),
        body_limit_(std::move(body_limit)) {}

  ~Session() {
    // Non-null here only if `run` did not reach its own cleanup, for example when submitting the
    // settings failed.
    if (session_) nghttp2_session_del(session_);
  }

  runtime::Executor strand() const { return strand_; }

  // Runs on the strand until the connection ends.
  runtime::Task<error_code> run(std::string received) {
    if (!open_session()) co_return make_error_code(boost::system::errc::not_enough_memory);
    using namespace asio::experimental::awaitable_operators;
    auto reading = reader(std::move(received));
    auto writing = writer();
    // Waits for both coroutines to end. They share the strand, so they interleave only where one
    // of them suspends.
    co_await (std::move(reading) && std::move(writing));
    nghttp2_session_del(session_);
    // The null pointer tells answers that are posted later that the connection is over: `respond`
    // and `reset` then only give back their counts.
    session_ = nullptr;
    streams_.clear();
    co_return failure_;
  }

 private:
  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    // The session has its own copy of the callback table, so this one can go whether or not
    // creation succeeded.
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(kMaxConcurrentStreams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
    };
    // This only queues the SETTINGS frame; the writer's first pass sends it.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Feeds received bytes to the session; false when the connection cannot go on.
  bool receive(const char* data, std::size_t size) {
    // The on_* receiving callbacks run inside this call, so requests may be dispatched and streams
    // reset before it returns. A negative result is fatal to the whole session.
    auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (used < 0) {
      failure_ = make_error_code(boost::system::errc::protocol_error);
      return false;
    }
    return true;
  }

  runtime::Task<void> reader(std::string received) {
    // These bytes were already taken off the socket and start with the preface, so they must go in
    // before anything newly read.
    bool going = receive(received.data(), received.size());
    std::array<char, kReadBufferSize> buffer;
    while (going && nghttp2_session_want_read(session_)) {
      // The bytes just handled may have queued output, such as acknowledgements or window updates,
      // while the writer sleeps. Waking it before suspending in the read keeps that output from
      // waiting for the client's next bytes.
      wake();
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) {
        // An end of input is a normal close, and an aborted read is the writer closing the socket.
        // Neither is reported, and a failure already recorded is kept.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && !failure_) failure_ = ec;
        break;
      }
      going = receive(buffer.data(), n);
    }
    // Set before the wake so that the writer sees it and leaves once the queued output is written.
    // Answers still being computed at that point are not sent.
    reader_done_ = true;
    wake();
  }

  runtime::Task<void> writer() {
    std::string out;
    for (;;) {
      out.clear();
      // nghttp2's pointer is good only until the next call, so each piece is copied. The size is
      // checked before a piece is added, so a batch may pass kWriteBatch by part of the last
      // piece.
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          failure_ = make_error_code(boost::system::errc::protocol_error);
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
        (void)n;
        if (ec) {
          // Once the reader is done, a failed write only means the client has gone, so it is not
          // reported.
          if (!failure_ && !reader_done_) failure_ = ec;
          break;
        }
        // More output may have been queued during the write, when a wake had no wait to cancel.
        // The session is therefore asked again before the writer may sleep.
        continue;
      }
      if (failure_ || reader_done_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      // The timer serves as a signal: it never expires by itself, and only `wake` ends the wait.
      // Nothing suspends between finding the session empty and starting this wait, so no wake on
      // the strand is lost.
      wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ignored] = co_await wake_.async_wait(use_tuple);
      (void)ignored;
    }
    // Ends the reader's wait, if it is still waiting.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void wake() { wake_.cancel(); }

  Stream* find(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
  }

  // Takes `n` more bytes of the request budget for `stream`; false when they do not fit.
  bool hold(Stream& stream, std::size_t n) {
    // Written as a subtraction so that a huge `n` cannot overflow. held_ never exceeds the budget,
    // so the difference cannot wrap: with 100 bytes left, 100 fit and 101 are refused with nothing
    // changed.
    if (n > kRequestBudget - held_) return false;
    held_ += n;
    stream.held += n;
    return true;
  }

  // Ends `stream` from our side. What it holds is let go at once, not when the frame is out:
  // a peer that does not read would otherwise keep it.
  void reset_stream(std::int32_t id, Stream& stream, std::uint32_t code) {
    // A second call would submit another reset frame, so the first one wins.
    if (stream.reset_sent) return;
    stream.reset_sent = true;
    held_ -= std::exchange(stream.held, 0);
    // Must come before the body is emptied, since unsent() is computed from it. Setting `sent` to
    // 0 afterwards keeps unsent() at 0; a leftover offset past an empty body would wrap to a huge
    // number.
    unsent_ -= stream.unsent();
    stream.response_body = std::string();
    stream.sent = 0;
    stream.body = std::string();
    stream.request = HttpRequest{};
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    wake();
  }

  // The head is complete: answer it, hand it to the service, or wait for its body.
  void finish_head(std::int32_t id, Stream& stream) {
    // A client may split its cookies over several fields; "a=1" and "b=2" become the single header
    // "a=1; b=2".
    if (!stream.cookies.empty()) {
      std::string joined;
      for (const std::string& cookie : stream.cookies) {
        if (!joined.empty()) joined += "; ";
        joined += cookie;
      }
      stream.request.headers.insert("cookie", joined);
      stream.cookies.clear();
    }
    if (stream.head_refused) {
      // Marking it dispatched keeps later body bytes from being gathered and the service from
      // being called.
      stream.dispatched = true;
      HttpResponse too_large;
      too_large.status = 431;
      submit(id, stream, std::move(too_large));
      return;
    }
    std::size_t reads = body_limit_ ? body_limit_(stream.request) : kMaxBufferedBody;
    // The extra byte lets the service tell a body over its limit from one exactly at it: a limit
    // of 100 gives a cap of 101. Taking the minimum before adding 1 keeps the cap within
    // kMaxBufferedBody and stops the largest size_t from wrapping to 0.
    stream.body_cap = std::min(reads, kMaxBufferedBody - 1) + 1;
    // With a limit of 0 the service gets an empty body at once, without waiting for the client to
    // send one.
    if (reads == 0 || stream.request_complete) dispatch(id, stream);
  }

  void dispatch(std::int32_t id, Stream& stream) {
    // Several events can lead here, such as a full body and later the end of the request; only the
    // first starts the service.
    if (stream.dispatched) return;
    stream.dispatched = true;
    // Counts running service tasks, not open streams. A client that resets its streams frees their
    // slots while the tasks go on, so the stream limit alone would not bound them.
    if (running_ >= kMaxConcurrentStreams) {
      reset_stream(id, stream, NGHTTP2_REFUSED_STREAM);
      return;
    }
    ++running_;
    HttpRequest request = std::move(stream.request);
    request.body = HttpBody(std::move(stream.body));
    // The request's bytes stay counted until its answer is in: the task holds them till then.
    std::size_t held = std::exchange(stream.held, 0);
    // Spawned on the pool so that a slow service does not hold up the connection's strand. `self`
    // keeps the session alive until the result has been posted.
    runtime::spawn(pool_, [self = shared_from_this(), id, held,
                           request = std::move(request)]() mutable -> runtime::Task<void> {
      try {
        auto answering = self->service_(std::move(request));
        HttpResponse response = co_await std::move(answering);
        asio::post(self->strand_, [self, id, held, response = std::move(response)]() mutable {
          self->respond(id, held, std::move(response));
        });
      } catch (...) {
        // A throwing service resets only its own stream; the rethrow passes the exception on to
        // the task's boundary.
        asio::post(self->strand_, [self, id, held] { self->reset(id, held); });
        throw;
      }
    });
  }

  void respond(std::int32_t id, std::size_t held, HttpResponse response) {
    // The slot and the held bytes are returned before the early exits, because the task is
    // finished even if the stream or the connection is gone.
    --running_;
    held_ -= held;
    if (!session_) return;
    Stream* stream = find(id);
    if (!stream || stream->reset_sent) return;  // the client reset the stream meanwhile
    submit(id, *stream, std::move(response));
  }

  void submit(std::int32_t id, Stream& stream, HttpResponse response) {
    // The stream keeps its body as a text of its own (the admin services never share one).
    if (response.shared.owner) response.body.assign(response.shared.bytes);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (auto& [name, value] : response.headers) {
      std::string field = ascii_lower(name);
      // The name is lowered before the checks because they compare in lower case. A field that
      // fails is left out and the rest of the response still goes out.
      if (is_dropped_header(field) || !is_field_name(field) || !is_field_value(value)) continue;
      fields.emplace_back(std::move(field), std::move(value));
    }
    bool has_body = status_has_body(response.status);
    // Sent for HEAD as well: a 120-byte body gives "content-length: 120" with no body bytes after
    // it.
    if (has_body) fields.emplace_back("content-length", std::to_string(response.body.size()));
    fields.emplace_back("date", std::string(http1::http_date_now()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    // Done only once `fields` is complete: adding to it later could move the strings that these
    // entries point into.
    for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));

    bool send_body = has_body && !stream.is_head && !response.body.empty();
    // Room is made before the body is stored and counted. The call may reset other streams but
    // erases none, so `stream` stays valid.
    if (send_body && !make_room(id, response.body.size())) {
      reset_stream(id, stream, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    stream.response_body = send_body ? std::move(response.body) : std::string();
    unsent_ += stream.response_body.size();
    nghttp2_data_provider provider{};
    // nghttp2 keeps this address until the body is sent. Entries of a std::map do not move when
    // others come or go, so it holds as long as the stream is in the map.
    provider.source.ptr = &stream;
    provider.read_callback = &Session::read_body;
    // Without a provider the HEADERS frame itself ends the stream.
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), send_body ? &provider : nullptr);
    wake();
  }

  // Whether `size` more unsent response bytes fit kResponseBudget, once the streams whose
  // responses a closed window holds back have been reset, the largest first. A response
  // alone on its connection always fits.
  bool make_room(std::int32_t id, std::size_t size) {
    // A lone response may be larger than the budget, so unsent_ can exceed it; the minimum then
    // gives 0 bytes of room where a plain subtraction would wrap.
    auto fits = [&] { return unsent_ == 0 || size <= kResponseBudget - std::min(unsent_, kResponseBudget); };
    if (fits()) return true;
    // With the connection's own window used up no stream can send a body, so each one with unsent
    // bytes counts as stalled.
    bool connection_stalled = nghttp2_session_get_remote_window_size(session_) <= 0;
    std::vector<std::pair<std::size_t, std::int32_t>> stalled;
    for (const auto& [other, stream] : streams_) {
      if (other == id || stream.unsent() == 0) continue;
      if (connection_stalled || nghttp2_session_get_stream_remote_window_size(session_, other) <= 0) {
        stalled.emplace_back(stream.unsent(), other);
      }
    }
    std::sort(stalled.begin(), stalled.end(), std::greater<>());
    // Stops as soon as the new response fits. With a budget of 100, stalled streams of 50 and 20,
    // a moving one of 20 and a new response of 40, resetting the 50 leaves 40 unsent and 60 free,
    // so the other two survive. Moving streams are never reset here; if the stalled ones do not
    // free enough, the caller resets the new stream.
    for (const auto& [bytes, other] : stalled) {
      if (fits()) break;
      reset_stream(other, streams_.at(other), NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return fits();
  }

  // The counterpart of `respond` for a service that threw: it returns the same counts, then ends
  // the stream if it still exists.
  void reset(std::int32_t id, std::size_t held) {
    --running_;
    held_ -= held;
    if (!session_) return;
    Stream* stream = find(id);
    if (stream) reset_stream(id, *stream, NGHTTP2_INTERNAL_ERROR);
  }

  static Session& self_of(void* user_data) { return *static_cast<Session*>(user_data); }

  // Called while the writer drains the session, to fill one DATA frame of at most `length` bytes.
  // Bytes leave unsent_ when they are copied into the frame, before the socket write.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // The reset has emptied the body, so going on would set the EOF flag and make a cut-off
    // response look complete.
    if (stream->reset_sent) return NGHTTP2_ERR_DEFERRED;  // the reset goes out first
    std::size_t n = std::min(length, stream->unsent());
    std::memcpy(buf, stream->response_body.data() + stream->sent, n);
    stream->sent += n;
    self_of(user_data).unsent_ -= n;
    if (stream->unsent() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Creates the map entry that the later callbacks look up. The category test above keeps
      // trailers from starting a request.
      Stream& stream = self_of(user_data).streams_[frame->hd.stream_id];
      stream.request.version = 20;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    // Trailers are not passed on.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = self_of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (!stream || stream->head_refused) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    std::size_t cost = namelen + valuelen + kFieldOverhead;
    bool pseudo = n.starts_with(':');
    // Pseudo-header fields use up header bytes but not the field count. header_bytes grows only by
    // costs that passed this test, so the subtraction cannot wrap.
    if ((!pseudo && ++stream->fields > kMaxHeaderFields) || cost > kMaxHeaderBytes - stream->header_bytes) {
      // Answered 431 once the head is complete; nothing more of it is kept.
      stream->head_refused = true;
      self.held_ -= std::exchange(stream->held, 0);
      stream->request = HttpRequest{};
      stream->cookies.clear();
      return 0;
    }
    if (!self.hold(*stream, cost)) {
      // The reset is submitted first so that the client gets this code and not nghttp2's default
      // internal error. The return value then stops the rest of the head, and on_frame_recv is not
      // called for it.
      self.reset_stream(frame->hd.stream_id, *stream, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stream->header_bytes += cost;
    if (n == ":method") {
      stream->request.method_text = v;
      stream->request.method = boost::beast::http::string_to_verb(v);
      stream->is_head = v == "HEAD";
    } else if (n == ":path") {
      stream->request.target = v;
    } else if (n == "cookie") {
      // Kept aside until finish_head can join them all.
      stream->cookies.emplace_back(v);
    } else if (!pseudo) {
      stream->request.headers.insert(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Other frame types must go first: the ACK flag of SETTINGS and PING has the same bit value as
    // END_STREAM.
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Session& self = self_of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (!stream || stream->reset_sent) return 0;
    // Set before finish_head, which reads it to dispatch a request without a body at once.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->request_complete = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.finish_head(frame->hd.stream_id, *stream);
    } else if (stream->request_complete) {
      // Reached by the last DATA frame and also by trailers, which end the request without a DATA
      // frame carrying the flag.
      self.dispatch(frame->hd.stream_id, *stream);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    Session& self = self_of(user_data);
    Stream* stream = self.find(id);
    if (!stream || stream->reset_sent) return 0;
    if (!stream->dispatched) {
      // finish_head has set the cap by now. With a cap of 101 and 90 bytes gathered, a chunk of 40
      // adds 11 and the other 29 are dropped; the body is then full and is dispatched without
      // waiting for its end.
      std::size_t take = std::min(len, stream->body_cap - stream->body.size());
      if (!self.hold(*stream, take)) {
        self.reset_stream(id, *stream, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      stream->body.append(reinterpret_cast<const char*>(data), take);
      if (stream->body.size() == stream->body_cap) self.dispatch(id, *stream);
    } else if (stream->answered) {
      stream->discarded_after_answer += len;
      if (stream->discarded_after_answer > kEarlyAnswerDiscard) self.reset_stream(id, *stream, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // A response that ended before its request did: the rest of the body is read and
    // discarded for a while, so that a client still sending gets to read the answer.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    // Needed because an acknowledged SETTINGS or PING carries the same flag bit as END_STREAM.
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self_of(user_data).find(frame->hd.stream_id);
    if (stream && !stream->request_complete) stream->answered = true;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    Session& self = self_of(user_data);
    if (Stream* stream = self.find(id)) {
      // After a reset both amounts are already 0, so nothing is returned twice. Bytes handed to a
      // running task are not in `held` either; they come back through `respond` or `reset`.
      self.held_ -= stream->held;
      self.unsent_ -= stream->unsent();
      self.streams_.erase(id);
    }
    return 0;
  }

  tcp::socket socket_;
  // Initialised from socket_'s executor, and strand_ and wake_ build on it in turn, so the order
  // of these four declarations matters.
  runtime::Executor pool_;
  runtime::Executor strand_;
  asio::steady_timer wake_;
  HttpService service_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  BodyLimit body_limit_;
  // Service tasks started and not yet reported back, including those whose stream has closed.
  std::size_t running_ = 0;
  std::size_t held_ = 0;    // request budget in use
  std::size_t unsent_ = 0;  // response bytes not yet sent
  bool reader_done_ = false;
  // What `run` returns; zero means that the connection ended without an error.
  error_code failure_;
};

}  // namespace

asio::awaitable<error_code> serve(tcp::socket socket, std::string received, HttpService service,
                                  BodyLimit body_limit) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(service), std::move(body_limit));
  // Starting `run` on the strand puts the reader and writer there too. The local `session` keeps
  // the object alive until the coroutine has finished.
  auto running = asio::co_spawn(session->strand(), session->run(std::move(received)), asio::use_awaitable);
  error_code result = co_await std::move(running);
  co_return result;
}

}  // namespace tallowbrine::http::http2
