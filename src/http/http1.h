#pragma once
// The HTTP/1 server connection driver: serves one accepted TCP connection, HTTP/1.0 and
// HTTP/1.1, handing its requests to a service one at a time in arrival order and writing
// each response before the next request is read.
//
// - Persistent connections follow the request's version and Connection header.
// - A request head must fit the read buffer (kInitialReadBuffer growing to kMaxReadBuffer),
//   each header field counted with kFieldOverhead, and hold at most kMaxHeaderFields fields;
//   bodies stream through it and have no size limit here.
// - Every response carries content-length (but 1xx, 204 and 304) and a Date header; header
//   names are written in lower case; a HEAD response has no body bytes.
// - "Expect: 100-continue" is answered with "100 Continue" when the service first reads
//   the body; a service that never reads it gets the connection closed after its response.
// - No read or idle timeouts: a connection lives as long as the client keeps it open.
// - A head that cannot be parsed never reaches the service: it is answered 400 (431 when the
//   head is over its limits) and the connection ends with an Error. So is a body
//   whose end cannot be known: transfer codings that do not end in chunked, both
//   Content-Length and Transfer-Encoding, conflicting lengths (400), or a coding other than
//   chunked (501). Every target goes to the service, which decides what it can route
//   (see `unroutable_target`).
// - When the driver ends a connection after an answer, it shuts down its sending side and
//   reads and discards what the client still sends (for kLingerTime and kEarlyAnswerDiscard
//   bytes at most) before it closes: closing with unread input resets the connection, and a
//   client still sending its request would lose an early answer (413, 400, 431) to the reset.
// - A connection that opens with the HTTP/2 cleartext preface gets no answer: it goes to
//   Options::http2 when set, else it ends with ErrorKind::Http2Preface.
//
// An exception thrown by the service (a fatal error) leaves `serve` unanswered: the socket is
// closed as the exception passes, and the caller's task boundary reports it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace tallowbrine::http::http1 {

// The read buffer's first size: a typical request head in one read.
inline constexpr std::size_t kInitialReadBuffer = 8192;
// The most the read buffer grows to (8 KiB plus 100 pages of 4 KiB), and the most a whole
// request head (request line and header fields) may hold; a larger head is refused.
inline constexpr std::size_t kMaxReadBuffer = 417792;
// Unread request body the driver discards after a response to keep the connection; a
// longer remainder closes the connection instead.
inline constexpr std::size_t kDrainLimit = 65536;
// How long a connection that the driver ends after an answer waits for the client to stop
// sending (see kEarlyAnswerDiscard for the bytes).
inline constexpr std::chrono::milliseconds kLingerTime{2000};
// The HTTP/2 cleartext connection preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class ErrorKind {
  Io,                 // reading or writing the socket failed (cause: the OS error)
  IncompleteMessage,  // the client closed the connection inside a request
  Parse,              // the request head or the chunked framing is malformed (cause: why)
  HeadTooLarge,       // the request head does not fit kMaxReadBuffer
  Http2Preface,       // the client spoke HTTP/2 and no HTTP/2 driver was given
  Http2,              // the HTTP/2 driver ended with an error (cause: its error)
};

std::string_view error_kind_name(ErrorKind kind) noexcept;

// Why a connection ended other than by the client closing it between requests.
struct Error {
  ErrorKind kind;
  boost::system::error_code cause;

  // Error { kind: Io, cause: Some("Connection reset by peer") } / Error { kind: HeadTooLarge, cause: None }
  std::string debug() const;
};

// Takes over a connection that opened with the HTTP/2 preface; `received` holds every byte
// read so far, the preface first. A non-zero result becomes Error{Http2, result}.
using Http2Driver =
    std::function<boost::asio::awaitable<boost::system::error_code>(boost::asio::ip::tcp::socket socket,
                                                                   std::string received)>;

struct Options {
  Http2Driver http2;
};

// Serves the connection until it ends; nothing when the client closed it between requests
// (or after a response that closed it), else why it ended. The socket is closed on return.
boost::asio::awaitable<std::optional<Error>> serve(boost::asio::ip::tcp::socket socket, HttpService service,
                                                   Options options = {});

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per thread
// for the second.
std::string_view http_date_now();

}  // namespace tallowbrine::http::http1
