#include "http/http1.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
// Beast's parser trips a false maybe-uninitialized warning under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>

#include "vorl/log.h"

namespace tallowbrine::http::http1 {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "tallowbrine::http::http1";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Room for a typical request head's fields (clients send a handful), so the field list is
// allocated once per request rather than grown field by field.
constexpr std::size_t kTypicalFields = 8;

// Causes that are the driver's own rather than the socket's or the parser's.
enum class Cause {
  UnsupportedVersion = 1,
  ConnectionClosed,
  HeadTooLarge,
  ChunkHeaderTooLarge,
  Http2Preface,
  FramingUnknown,
  UnsupportedCoding,
  LengthAndCoding,
  FoldTooLarge,
  ParserFailed,
  TooManyFields,
};

class CauseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int value) const override {
    switch (static_cast<Cause>(value)) {
      case Cause::UnsupportedVersion: return "unsupported HTTP version";
      case Cause::ConnectionClosed: return "connection closed before message completed";
      case Cause::HeadTooLarge: return "message head is too large";
      case Cause::ChunkHeaderTooLarge: return "chunk header is too large";
      case Cause::Http2Preface: return "HTTP/2 connection preface";
      case Cause::FramingUnknown: return "the transfer codings do not end in chunked";
      case Cause::UnsupportedCoding: return "unsupported transfer coding";
      case Cause::LengthAndCoding: return "both Content-Length and Transfer-Encoding";
      case Cause::FoldTooLarge: return "folded header field is too large";
      case Cause::ParserFailed: return "the request could not be parsed";
      case Cause::TooManyFields: return "too many header fields";
    }
    return "unknown";
  }
};

const CauseCategory& cause_category() {
  static const CauseCategory category;
  return category;
}

error_code make_cause(Cause cause) { return {static_cast<int>(cause), cause_category()}; }

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the body of a request with these header fields can be framed safely. The only
// transfer coding decoded here is chunked, and it must come last, or the body's end is
// unknown: serving such a body as the next request is how requests are smuggled past a
// proxy. Beast alone lets a coding list that does not end in chunked through, and a
// Content-Length after a non-chunked coding.
error_code check_framing(const HttpRequest& request) {
  std::vector<std::string_view> codings;
  for (std::string_view value : request.headers.values("transfer-encoding")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view coding = trim_ows(value.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      start = comma + 1;
    }
  }
  if (request.headers.count("transfer-encoding") == 0) return {};
  if (request.version == 10) return make_cause(Cause::FramingUnknown);
  if (request.headers.count("content-length") > 0) return make_cause(Cause::LengthAndCoding);
  if (codings.empty() || !iequals(codings.back(), "chunked")) return make_cause(Cause::FramingUnknown);
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (iequals(trim_ows(codings[i].substr(0, codings[i].find(';'))), "chunked")) {
      return make_cause(Cause::FramingUnknown);  // chunked twice
    }
  }
  if (codings.size() > 1) return make_cause(Cause::UnsupportedCoding);
  return {};
}

// Where the body bytes of the read in progress go: appended to a text (next_chunk), or into
// a range of the body's declared length (read_exact).
struct BodySink {
  std::string* text = nullptr;
  std::span<char> range;
  std::size_t filled = 0;

  void put(std::string_view bytes) {
    if (text != nullptr) {
      text->append(bytes);
      return;
    }
    // The parser never passes more than the declared length, which the range holds.
    std::size_t n = std::min(bytes.size(), range.size() - filled);
    if (n > 0) std::memcpy(range.data() + filled, bytes.data(), n);
    filled += n;
  }
};

// Collects the request line and header fields into a request and hands body bytes to
// whichever buffer is reading them. One per request: Beast's parser is single-use.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(HttpRequest& request, BodySink*& body_sink) : request_(request), body_sink_(body_sink) {
    header_limit(static_cast<std::uint32_t>(kMaxReadBuffer));
    body_limit(boost::none);  // bodies stream; their consumers set limits of their own
  }

  // Header fields of the head so far (trailers are not counted: they are not kept).
  std::size_t fields() const noexcept { return fields_; }

  // Parses what `buffer` holds; what Beast or our callbacks throw (an allocation failing)
  // becomes a parse error, so no request bytes can end the driver by an exception.
  std::size_t put_bytes(asio::const_buffer buffer, error_code& ec) noexcept {
    try {
      return put(buffer, ec);
    } catch (const std::exception&) {
      ec = make_cause(Cause::ParserFailed);
      return 0;
    }
  }

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, error_code& ec) override {
    if (version != 10 && version != 11) {
      ec = make_cause(Cause::UnsupportedVersion);
      return;
    }
    request_.method = method;
    request_.method_text.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (is_header_done()) return;  // chunked trailers are not passed on
    if (++fields_ > kMaxHeaderFields) {
      ec = make_cause(Cause::TooManyFields);
      return;
    }
    if (fields_ == 1) request_.headers.reserve(kTypicalFields);
    request_.headers.insert(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override { ec = check_framing(request_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    if (body_sink_ != nullptr) body_sink_->put(std::string_view(body.data(), body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest& request_;
  BodySink*& body_sink_;
  std::size_t fields_ = 0;
};

bool is_reserved_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
         iequals(name, "date");
}

bool is_header_text(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The two numbers of every response head, written without a formatting library's buffer
// machinery, which cost about as much as the rest of the head.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 20 digits hold any 64-bit value
  out.append(digits, end);
}

// A response to these carries neither a body nor content-length.
bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

class Connection final : public BodySource {
 public:
  Connection(tcp::socket socket, HttpService service, Options options)
      : socket_(std::move(socket)), service_(std::move(service)), options_(std::move(options)) {
    buffer_.reserve(kInitialReadBuffer);
  }

  asio::awaitable<std::optional<Error>> run();
  asio::awaitable<BodyChunk> next_chunk() override;
  std::optional<std::uint64_t> declared_length() const override;
  asio::awaitable<error_code> read_exact(std::span<char> into) override;
  std::optional<error_code> read_exact_now(std::span<char> into) override;

 private:
  enum class Head { Ready, Closed, Failed, Http2 };
  enum class Read { Ok, Eof, Full, Failed };

  asio::awaitable<Read> read_more();
  // What the head read so far counts against kMaxReadBuffer: its bytes and each field's overhead.
  std::size_t head_cost() const { return head_consumed_ + kFieldOverhead * parser_->fields(); }
  asio::awaitable<Head> read_head(bool first);
  // Feeds buffered and newly read bytes to the parser, which puts body bytes into `sink`,
  // until `enough()` holds or the body is complete; false when the request failed.
  asio::awaitable<bool> read_body(BodySink& sink, const std::function<bool()>& enough);
  // The buffered bytes only, up to the body's end; false when the request failed.
  bool feed_buffered(BodySink& sink);
  // What read_exact checks before it reads; none when the read is to go on.
  std::optional<error_code> refuse_exact(std::span<char> into) const;
  asio::awaitable<bool> send_continue();
  asio::awaitable<bool> write(std::string_view head, std::string_view body);
  asio::awaitable<bool> write_response(const HttpResponse& response, unsigned version, bool keep_alive,
                                       bool is_head);
  asio::awaitable<bool> drain_body();
  asio::awaitable<std::optional<Error>> refuse_head();
  asio::awaitable<std::optional<Error>> hand_to_http2();
  asio::awaitable<std::optional<Error>> end_after_answer();
  asio::awaitable<void> discard_input();
  std::optional<Error> close(std::optional<Error> result);
  error_code failure_code() const;

  tcp::socket socket_;
  HttpService service_;
  Options options_;
  beast::flat_buffer buffer_{kMaxReadBuffer};
  HttpRequest request_;
  BodySink* body_sink_ = nullptr;
  std::optional<RequestParser> parser_;
  std::optional<Error> failure_;
  bool expect_continue_ = false;
  bool preface_ruled_out_ = false;
  // Bytes of the current request's head the parser has consumed: Beast consumes the start
  // line and each complete field as it goes and applies its limit to what is left, so the
  // whole head is limited here.
  std::size_t head_consumed_ = 0;
  bool client_done_ = false;  // the client ended its side or the socket failed
  std::string head_;  // response head, reused
};

asio::awaitable<Connection::Read> Connection::read_more() {
  std::size_t free = buffer_.max_size() - buffer_.size();
  if (free == 0) co_return Read::Full;
  std::size_t room = buffer_.capacity() - buffer_.size();
  std::size_t want = room >= 1024 ? room : std::max(buffer_.size(), kInitialReadBuffer);
  want = std::min(want, free);
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), use_tuple);
  buffer_.commit(n);
  if (!ec) co_return Read::Ok;
  client_done_ = true;
  if (ec == asio::error::eof) co_return Read::Eof;
  failure_ = Error{ErrorKind::Io, ec};
  co_return Read::Failed;
}

asio::awaitable<Connection::Head> Connection::read_head(bool first) {
  for (;;) {
    if (buffer_.size() > 0) {
      std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (first && !preface_ruled_out_) {
        std::size_t n = std::min(data.size(), kHttp2Preface.size());
        if (data.substr(0, n) != kHttp2Preface.substr(0, n)) {
          preface_ruled_out_ = true;
        } else if (n == kHttp2Preface.size()) {
          co_return Head::Http2;
        }
      }
      if (!first || preface_ruled_out_) {
        error_code ec;
        parser_->header_limit(static_cast<std::uint32_t>(kMaxReadBuffer - std::min(kMaxReadBuffer, head_cost())));
        std::size_t used = parser_->put_bytes(buffer_.data(), ec);
        buffer_.consume(used);
        head_consumed_ += used;
        if (!ec && parser_->is_header_done()) {
          if (head_cost() <= kMaxReadBuffer) co_return Head::Ready;
          failure_ = Error{ErrorKind::HeadTooLarge, {}};
          co_return Head::Failed;
        }
        if (ec == make_cause(Cause::TooManyFields)) {
          failure_ = Error{ErrorKind::HeadTooLarge, ec};
          co_return Head::Failed;
        }
        if (ec == http::error::header_limit) {
          // Beast also says so for a folded field longer than its fold buffer.
          bool whole_head = head_cost() + buffer_.size() >= kMaxReadBuffer;
          failure_ = whole_head ? Error{ErrorKind::HeadTooLarge, {}} : Error{ErrorKind::Parse, make_cause(Cause::FoldTooLarge)};
          co_return Head::Failed;
        }
        if (ec && ec != http::error::need_more) {
          failure_ = Error{ErrorKind::Parse, ec};
          co_return Head::Failed;
        }
      }
    }
    switch (co_await read_more()) {
      case Read::Ok: break;
      case Read::Full: failure_ = Error{ErrorKind::HeadTooLarge, {}}; co_return Head::Failed;
      case Read::Failed: co_return Head::Failed;
      case Read::Eof:
        if (buffer_.size() == 0 && !parser_->got_some()) co_return Head::Closed;
        failure_ = Error{ErrorKind::IncompleteMessage, {}};
        co_return Head::Failed;
    }
  }
}

error_code Connection::failure_code() const {
  if (failure_->cause) return failure_->cause;
  switch (failure_->kind) {
    case ErrorKind::HeadTooLarge: return make_cause(Cause::HeadTooLarge);
    case ErrorKind::Http2Preface: return make_cause(Cause::Http2Preface);
    default: return make_cause(Cause::ConnectionClosed);
  }
}

asio::awaitable<bool> Connection::send_continue() {
  if (!expect_continue_) co_return true;
  expect_continue_ = false;
  co_return co_await write(kContinue, {});
}

bool Connection::feed_buffered(BodySink& sink) {
  body_sink_ = &sink;
  struct ResetSink {
    BodySink*& sink;
    ~ResetSink() { sink = nullptr; }
  } reset{body_sink_};
  while (buffer_.size() > 0 && !parser_->is_done()) {
    error_code ec;
    std::size_t used = parser_->put_bytes(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;  // a chunk header split across reads
    if (ec) {
      failure_ = Error{ErrorKind::Parse, ec};
      return false;
    }
    if (used == 0) break;
  }
  return true;
}

asio::awaitable<bool> Connection::read_body(BodySink& sink, const std::function<bool()>& enough) {
  for (;;) {
    if (!feed_buffered(sink)) co_return false;
    if (enough() || parser_->is_done()) co_return true;
    // A named result rather than co_await in the switch: g++ 12 resumed this loop at a trap.
    const Read got = co_await read_more();
    switch (got) {
      case Read::Ok: break;
      case Read::Full: failure_ = Error{ErrorKind::Parse, make_cause(Cause::ChunkHeaderTooLarge)}; break;
      case Read::Eof: failure_ = Error{ErrorKind::IncompleteMessage, {}}; break;
      case Read::Failed: break;
    }
    if (failure_) co_return false;
  }
}

asio::awaitable<BodyChunk> Connection::next_chunk() {
  if (failure_) co_return BodyChunk{{}, failure_code()};
  if (!parser_ || parser_->is_done()) co_return BodyChunk{};
  if (!co_await send_continue()) co_return BodyChunk{{}, failure_code()};
  BodyChunk chunk;
  BodySink sink;
  sink.text = &chunk.data;
  if (!co_await read_body(sink, [&chunk] { return !chunk.data.empty(); })) co_return BodyChunk{{}, failure_code()};
  co_return chunk;
}

std::optional<std::uint64_t> Connection::declared_length() const {
  if (!parser_ || parser_->chunked()) return std::nullopt;
  if (parser_->is_done()) return 0;
  auto remaining = parser_->content_length_remaining();
  if (!remaining) return std::nullopt;
  return *remaining;
}

std::optional<error_code> Connection::refuse_exact(std::span<char> into) const {
  if (failure_) return failure_code();
  if (declared_length() != into.size()) return asio::error::invalid_argument;
  if (into.empty()) return error_code();
  return std::nullopt;
}

std::optional<error_code> Connection::read_exact_now(std::span<char> into) {
  if (auto refused = refuse_exact(into)) return refused;
  // "100 Continue" goes out first, and a body that has not arrived whole is waited for.
  if (expect_continue_ || buffer_.size() < into.size()) return std::nullopt;
  BodySink sink;
  sink.range = into;
  // The parser takes a declared length's whole remainder from the buffer in one step, so
  // the body is complete here unless the request failed.
  if (!feed_buffered(sink) || !parser_->is_done()) {
    if (!failure_) failure_ = Error{ErrorKind::Parse, make_cause(Cause::ParserFailed)};
    return failure_code();
  }
  return error_code();
}

asio::awaitable<error_code> Connection::read_exact(std::span<char> into) {
  if (auto refused = refuse_exact(into)) co_return *refused;
  if (expect_continue_ && !co_await send_continue()) co_return failure_code();
  BodySink sink;
  sink.range = into;
  if (!co_await read_body(sink, [] { return false; })) co_return failure_code();
  co_return error_code();
}

asio::awaitable<bool> Connection::write(std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  (void)n;
  if (!ec) co_return true;
  client_done_ = true;
  if (!failure_) failure_ = Error{ErrorKind::Io, ec};
  co_return false;
}

asio::awaitable<bool> Connection::write_response(const HttpResponse& response, unsigned version, bool keep_alive,
                                                 bool is_head) {
  head_.clear();
  head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_decimal(head_, response.status);
  head_ += ' ';
  std::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
  if (!reason.empty() && reason.front() != '<') head_ += reason;
  head_ += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_reserved_header(name)) continue;
    if (name.empty() || !is_header_text(name) || !is_header_text(value)) {
      VORL_ERROR(kLogTarget, "Dropped a response header that would break the response framing");
      continue;
    }
    for (char c : name) head_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  bool has_body = status_has_body(response.status);
  if (has_body) {
    head_ += "content-length: ";
    append_decimal(head_, response.body_bytes().size());
    head_ += "\r\n";
  }
  if (version == 11 && !keep_alive) head_ += "connection: close\r\n";
  if (version == 10 && keep_alive) head_ += "connection: keep-alive\r\n";
  head_ += "date: ";
  head_ += http_date_now();
  head_ += "\r\n\r\n";
  std::string_view body = has_body && !is_head ? response.body_bytes() : std::string_view();
  co_return co_await write(head_, body);
}

asio::awaitable<bool> Connection::drain_body() {
  std::size_t discarded = 0;
  while (!parser_->is_done()) {
    BodyChunk chunk = co_await next_chunk();
    if (chunk.error) co_return false;
    discarded += chunk.data.size();
    if (discarded > kDrainLimit) co_return false;
  }
  co_return true;
}

// Named locals rather than temporaries inside co_await: g++ 12 mis-destroys those.
asio::awaitable<std::optional<Error>> Connection::refuse_head() {
  // An unparsable head is answered once and ends the connection.
  if (failure_->kind == ErrorKind::Parse || failure_->kind == ErrorKind::HeadTooLarge) {
    HttpResponse answer;
    answer.status = failure_->kind == ErrorKind::HeadTooLarge          ? 431
                    : failure_->cause == make_cause(Cause::UnsupportedCoding) ? 501
                                                                             : 400;
    if (co_await write_response(answer, 11, false, false)) co_return co_await end_after_answer();
  }
  co_return close(failure_);
}

asio::awaitable<std::optional<Error>> Connection::hand_to_http2() {
  if (!options_.http2) co_return close(Error{ErrorKind::Http2Preface, {}});
  std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  error_code ec = co_await options_.http2(std::move(socket_), std::move(received));
  if (ec) co_return close(Error{ErrorKind::Http2, ec});
  co_return close(std::nullopt);
}

asio::awaitable<std::optional<Error>> Connection::end_after_answer() {
  if (!client_done_ && socket_.is_open()) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), kLingerTime);
    // A named awaitable rather than a temporary inside co_await: g++ 12 mis-destroys those.
    auto lingering = discard_input() || deadline.async_wait(use_tuple);
    co_await std::move(lingering);
  }
  co_return close(failure_);
}

asio::awaitable<void> Connection::discard_input() {
  buffer_.clear();
  std::size_t discarded = 0;
  while (discarded < kEarlyAnswerDiscard) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kInitialReadBuffer), use_tuple);
    if (ec) break;
    discarded += n;
  }
}

std::optional<Error> Connection::close(std::optional<Error> result) {
  error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }
  return result;
}

asio::awaitable<std::optional<Error>> Connection::run() {
  bool first = true;
  for (;;) {
    request_ = HttpRequest{};
    expect_continue_ = false;
    head_consumed_ = 0;
    parser_.emplace(request_, body_sink_);

    Head head = co_await read_head(first);
    if (head == Head::Closed) co_return close(std::nullopt);
    if (head == Head::Http2) co_return co_await hand_to_http2();
    if (head == Head::Failed) co_return co_await refuse_head();
    first = false;

    const unsigned version = request_.version;
    const bool is_head = request_.method == http::verb::head;
    if (version == 11 && !parser_->is_done()) {
      expect_continue_ = iequals(request_.headers["expect"], "100-continue");
    }

    request_.body = HttpBody(static_cast<BodySource&>(*this));
    HttpResponse response = co_await service_(std::move(request_));

    bool keep_alive = parser_->keep_alive() && !failure_;
    if (!parser_->is_done()) {
      // An unread body after "100-continue" may never come; one too long to skip is not worth reading.
      auto remaining = parser_->content_length_remaining();
      if (expect_continue_ || (remaining && *remaining > kDrainLimit)) keep_alive = false;
    }
    if (!co_await write_response(response, version, keep_alive, is_head)) co_return close(failure_);
    if (!keep_alive || !co_await drain_body()) co_return co_await end_after_answer();
  }
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::IncompleteMessage: return "IncompleteMessage";
    case ErrorKind::Parse: return "Parse";
    case ErrorKind::HeadTooLarge: return "HeadTooLarge";
    case ErrorKind::Http2Preface: return "Http2Preface";
    case ErrorKind::Http2: return "Http2";
  }
  return "Io";
}

std::string Error::debug() const {
  if (!cause) return fmt::format("Error {{ kind: {}, cause: None }}", error_kind_name(kind));
  return fmt::format("Error {{ kind: {}, cause: Some(\"{}\") }}", error_kind_name(kind), cause.message());
}

asio::awaitable<std::optional<Error>> serve(tcp::socket socket, HttpService service, Options options) {
  Connection connection(std::move(socket), std::move(service), std::move(options));
  co_return co_await connection.run();
}

std::string_view http_date_now() {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::size_t kLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, kLength + 1> text{};
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    fmt::format_to_n(text.data(), text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return {text.data(), kLength};
}

}  // namespace tallowbrine::http::http1
