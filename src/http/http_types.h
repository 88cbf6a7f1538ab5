#pragma once
// Requests and responses as services see them. A service is a coroutine function from
// request to response with no socket in it, so it can be tested without I/O; a connection
// driver (http1.h) owns the socket and calls the service once per request.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowbrine::http {

// What each header field counts against a head limit besides its name and value: the 32
// bytes HTTP/2's SETTINGS_MAX_HEADER_LIST_SIZE adds per field (RFC 9113 6.5.2) stand for the
// entry that holds it, so a head of tiny fields costs what it makes the server keep.
inline constexpr std::size_t kFieldOverhead = 32;
// The most header fields one request head may have, on either protocol (Apache's default
// LimitRequestFields): browsers send a few dozen; beyond that every field is bookkeeping a
// peer makes the server keep. More is answered 431.
inline constexpr std::size_t kMaxHeaderFields = 100;
// How much of a request a driver still reads and discards once it has answered the request
// early (413, 400, 431) and ends the exchange: a client that is still sending then gets to
// read the answer instead of a reset. As much as the largest body a route reads.
inline constexpr std::size_t kEarlyAnswerDiscard = 2097152;

// One step of reading a request body.
struct BodyChunk {
  std::string data;                 // the bytes; empty at the end of the body and on failure
  boost::system::error_code error;  // set when the body could not be read to its end
};

// Where a streamed body comes from: the connection driver.
class BodySource {
 public:
  virtual boost::asio::awaitable<BodyChunk> next_chunk() = 0;
  // The body's length when its head declared it (Content-Length), before any of it is read;
  // a source that never knows it keeps this.
  virtual std::optional<std::uint64_t> declared_length() const { return std::nullopt; }
  // Reads the whole remaining body into `into`, which must be exactly its declared length.
  virtual boost::asio::awaitable<boost::system::error_code> read_exact(std::span<char> into);
  // The same read made at once, on the calling thread, when it needs no wait (the body has
  // arrived whole, or the read fails at once); none otherwise, with nothing read.
  virtual std::optional<boost::system::error_code> read_exact_now(std::span<char> /*into*/) { return std::nullopt; }

 protected:
  ~BodySource() = default;
};

// A request body that arrives as a sequence of data frames. Reading it is optional; what a
// service leaves unread is the driver's business. A streamed body is readable only until the
// service has returned its response.
class HttpBody {
 public:
  HttpBody() = default;
  // The whole body at once (handlers under test, bodies already in memory).
  explicit HttpBody(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit HttpBody(BodySource& source) : source_(&source) {}

  // The next frame in arrival order; empty data at the end; once failed, fails again.
  boost::asio::awaitable<BodyChunk> next_frame();
  // Every remaining frame appended in arrival order. On failure `error` is set and `data`
  // holds what had arrived.
  boost::asio::awaitable<BodyChunk> read_all();
  // The length of the whole body when known before reading it (a declared Content-Length, or
  // a body already in memory); none for a chunked body or once reading has begun.
  std::optional<std::uint64_t> declared_length() const;
  // Reads the whole body straight into `into`, which must hold exactly declared_length()
  // bytes: a large body lands where it is to stay, with no copy after.
  boost::asio::awaitable<boost::system::error_code> read_exact(std::span<char> into);
  // read_exact made at once when it needs no wait (a body in memory, or one that has arrived
  // whole); none otherwise, with nothing read, and the caller awaits read_exact. Saves a
  // small body's read its coroutines.
  std::optional<boost::system::error_code> read_exact_now(std::span<char> into);

 private:
  // read_exact of a body held in memory.
  boost::system::error_code copy_held(std::span<char> into);
  boost::asio::awaitable<boost::system::error_code> await_copy_held(std::span<char> into);

  BodySource* source_ = nullptr;
  std::string bytes_;
  bool taken_ = false;
  bool started_ = false;
};

// Request header fields in arrival order, names compared without regard to case. Any size a
// request head may have fits (unlike Beast's fields, which cap a name or value at 64 KiB).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void insert(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  // The first value of `name`; none when absent.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of `name`; empty when absent.
  std::string_view operator[](std::string_view name) const { return find(name).value_or(std::string_view()); }
  // How many fields are named `name`.
  std::size_t count(std::string_view name) const;
  // Every value of `name`, in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string method_text;  // as sent; the only name of an extension method
  std::string target;       // as sent: path and query, or absolute form, "*" or authority form
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  HttpBody body;

  std::string_view path() const;
};

// Fixed answers to request targets that no path-routed service can serve.
inline constexpr std::string_view kTargetNotAbsolutePath = "Invalid request target: the path must begin with \"/\"";
inline constexpr std::string_view kTargetNotUtf8 = "Invalid request target: not valid UTF-8";

// Why a path-routed service cannot serve `request`: its path does not begin with "/" (the
// targets "*" and "host:port" included), or the path is not UTF-8. None when it can. The
// query is never looked at. The driver passes every target on; services that route by path
// call this once they know the method is theirs.
std::optional<std::string_view> unroutable_target(const HttpRequest& request);

// The path of a request target up to the first '?', not percent-decoded: "/a/b" for
// "/a/b?x=1" and for "http://host/a/b?x=1", "/" for "http://host", "*" for "*" and the empty
// text for the authority form "host:port".
std::string_view target_path(std::string_view target);

// A response body kept elsewhere and sent without a copy (a stored message): `owner` keeps
// `bytes` alive until the response has been written.
struct SharedBody {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

struct HttpResponse {
  unsigned status = 200;
  // The service's own headers, written in order with lower-case names. Framing and the Date
  // header are the driver's: content-length, transfer-encoding, connection and date set
  // here are dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When it has an owner, the body instead of `body`.
  SharedBody shared{};

  std::string_view body_bytes() const { return shared.owner ? shared.bytes : std::string_view(body); }
};

using HttpService = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

}  // namespace tallowbrine::http
