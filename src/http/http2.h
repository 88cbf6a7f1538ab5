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
// - A request body is gathered from its DATA frames before the service runs, at most
//   kMaxBufferedBody bytes of it (one byte more than the largest body any route reads, so the
//   route can tell "too long"); when the limit is passed the service runs at once with what
//   arrived, and later DATA is discarded. Header fields of a stream are limited in all to
//   kMaxHeaderBytes.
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
#include <string>

#include "http/http_types.h"

namespace tallowbrine::http::http2 {

inline constexpr std::size_t kMaxConcurrentStreams = 100;
// The JSON body limit of the admin API (2 MiB) plus one byte.
inline constexpr std::size_t kMaxBufferedBody = 2097152 + 1;
// The same bound as a whole HTTP/1 request head.
inline constexpr std::size_t kMaxHeaderBytes = 417792;
// One socket read.
inline constexpr std::size_t kReadBufferSize = 16384;

// Serves a connection whose first bytes (`received`, the preface first) were already read.
// Nothing when it ended by the client closing it or by GOAWAY, else why it ended.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::socket socket, std::string received,
                                                        HttpService service);

}  // namespace tallowbrine::http::http2
