#pragma once
// The JSON body extractor of the API routes: content type, a bounded read of the body, and a
// strict parse. Its rejections are plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: " + the read failure
//   400 "Failed to parse the request body as JSON: " + the reader's description
// (the 422 for JSON of the wrong shape is the target type's, see `shape_error`).
#include <boost/json/value.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http_types.h"
#include "runtime/runtime.h"

namespace tallowbrine::admin {

// The most body bytes a JSON route reads; one byte more is answered 413.
inline constexpr std::size_t kJsonBodyLimit = 2097152;
// The deepest nesting of arrays and objects the reader accepts, so that a hostile body
// cannot exhaust the stack or memory by depth alone.
inline constexpr std::size_t kJsonMaxDepth = 128;

// The member names a target type reads from a top-level object.
using Members = std::span<const std::string_view>;

// A parsed document, built only as far as a target type of string members can use it: of a
// top-level object the members it reads, of a top-level array as many elements as it has
// members; an object or array in one of those places is an empty one of its kind. The rest is
// checked and dropped: building the values a hostile body holds would cost what it sends, for
// nothing. Boost.JSON keeps one member per key; the read members that the top-level object
// repeated are listed so that the target type can refuse them.
struct JsonDocument {
  boost::json::value value;
  std::vector<std::string> repeated_top_level_members;
  std::size_t top_level_array_size = 0;  // all the elements of a top-level array
};

// Whether a Content-Type value names JSON: visible ASCII, spaces and tabs, a media type
// "application/json" or "application/<anything>+json" (case-insensitive), parameters allowed.
bool is_json_content_type(std::string_view value);

// Strict RFC 8259 text (no comments, no trailing commas, valid UTF-8, one value, at most
// kJsonMaxDepth levels), kept as JsonDocument says for a target reading `members`; the
// reader's description of the first fault otherwise. Time linear in the text.
std::variant<JsonDocument, std::string> parse_json_strict(std::string_view text, Members members);

// The whole extractor: the document, or the rejection to answer with.
runtime::Task<std::variant<JsonDocument, http::HttpResponse>> json_body(http::HttpRequest& request,
                                                                        Members members);

// The 422 answer: "Failed to deserialize the JSON body into the target type: " + reason.
http::HttpResponse shape_error(std::string reason);

}  // namespace tallowbrine::admin
