#pragma once
// Cleartext HTTP/2 (prior knowledge) over nghttp2's server session, with our own glue to the
// runtime. The HTTP/1 driver recognises the client preface and hands the connection here
// (http1::Options::http2); this driver serves it to its end.
//
// - Every request runs as a task of its own on the runtime's workers, so the requests of one
//   connection run in parallel; the nghttp2 session itself is only touched from one strand.
// - At most kMaxConcurrentStreams requests per connection: advertised in SETTINGS and also
//   counted here, so that streams reset by the client while their task still runs cannot
//   pile up tasks; a stream beyond the count is refused (REFUSED_STREAM).
// - A request's header fields count with kFieldOverhead each against kMaxHeaderBytes, and
//   there are at most kMaxHeaderFields of them; a head over either is answered 431 without
//   the service.
// - A request body is gathered from its DATA frames before the service runs, as much as the
//   BodyLimit says the service reads and one byte more (so it can tell "too long"), at most
//   kMaxBufferedBody; when that is passed the service runs at once with what arrived. A
//   request whose service reads no body goes to the service as soon as its head is complete,
//   and its DATA is discarded.
// - What one connection makes the driver keep is bounded whatever the peer sends: the heads
//   and bodies of its requests until they are answered by kRequestBudget (a stream that
//   would pass it is refused, REFUSED_STREAM), and response bytes not yet sent, which a
//   closed flow-control window holds back, by kResponseBudget (past it the stalled streams
//   are reset, ENHANCE_YOUR_CALM; a response alone on its connection may be larger).
// - A response that ends before its request did (an early 413, a route that reads no body)
//   keeps its stream reading and discarding up to kEarlyAnswerDiscard more bytes of the
//   body, so a client still sending reads the answer; past that the stream is reset
//   (NO_ERROR, RFC 9113 8.1).
// - Responses carry content-length (but 1xx, 204, 304) and date; a HEAD response has the GET
//   response's headers and no DATA. Cookie fields split by the client are joined with "; "
//   into one, as HTTP/1 would have carried them.
// - A service that throws ends only its stream (RST_STREAM INTERNAL_ERROR); the exception
//   then goes to the stream task's boundary, which reports it. A malformed frame ends the
//   connection (nghttp2 sends GOAWAY where it can).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "http/http_types.h"

namespace tallowbrine::http::http2 {

inline constexpr std::size_t kMaxConcurrentStreams = 100;
// The most body bytes gathered for one request: the JSON body limit of the admin API (2 MiB)
// plus one byte.
inline constexpr std::size_t kMaxBufferedBody = 2097152 + 1;
// The same bound as a whole HTTP/1 request head, fields counted with kFieldOverhead.
inline constexpr std::size_t kMaxHeaderBytes = 417792;
// Heads and bodies of one connection's requests held until their answers are ready: room for
// one request of the largest head and body beside a few small ones, so that a connection
// cannot make the driver keep a hundred of them.
inline constexpr std::size_t kRequestBudget = 4 * 1024 * 1024;
static_assert(kRequestBudget >= kMaxHeaderBytes + kMaxBufferedBody);
// Response body bytes of one connection not yet sent: a peer that keeps its window closed
// cannot make the driver hold more than this of what it asked for.
inline constexpr std::size_t kResponseBudget = 4 * 1024 * 1024;
// One socket read.
inline constexpr std::size_t kReadBufferSize = 16384;

// How many body bytes the service reads of a request with this head (the body has not
// arrived): the driver gathers that many and one more. 0: the service never reads the body.
// None given: every request may have kMaxBufferedBody gathered.
using BodyLimit = std::function<std::size_t(const HttpRequest& head)>;

// Serves a connection whose first bytes (`received`, the preface first) were already read.
// Nothing when it ended by the client closing it or by GOAWAY, else why it ended.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::socket socket, std::string received,
                                                        HttpService service, BodyLimit body_limit = {});

}  // namespace tallowbrine::http::http2
