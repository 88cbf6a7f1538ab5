#include "admin/json_body.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <optional>

#include "admin/responses.h"
#include "text/ascii.h"

namespace tallowbrine::admin {

namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body: ";
constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapeFailed = "Failed to deserialize the JSON body into the target type: ";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Builds the value with Boost.JSON's value stack, but only what a target type of string members
// can use: of a top-level object the members named in `members`, of a top-level array its
// first `members.size()` elements; an object or array in one of those places is kept as an
// empty one of its kind (the shape error names only its kind). Everything else is parsed, so
// the text is checked whole, and not pushed: building the values of a hostile body would cost
// what it sends, for nothing. Repeats of the kept names are noted; the value stack itself would
// quietly keep one of them. A key costs a comparison with each kept name, so the time is linear
// in the text.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit StrictHandler(Members members) : members_(members), seen_(members.size(), false) {}

  json::value_stack stack;
  std::vector<std::string> repeated;
  std::size_t array_size = 0;  // elements of a top-level array, built or not

  bool on_document_begin(error_code&) {
    stack.reset();
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    begin_composite(Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    end_composite();
    return true;
  }
  bool on_array_begin(error_code&) {
    begin_composite(Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    end_composite();
    return true;
  }
  // Keys outside skipped values are the top-level object's own.
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (!skipping_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (skipping_) return true;
    key_.append(s.data(), s.size());
    if (keep_member()) {
      stack.push_key(key_);
    } else {
      skipping_ = true;
      placeholder_ = Kind::None;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (begin_scalar()) stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    if (begin_scalar()) stack.push_string(s);
    end_scalar();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    if (begin_scalar()) stack.push_int64(i);
    end_scalar();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    if (begin_scalar()) stack.push_uint64(u);
    end_scalar();
    return true;
  }
  bool on_double(double d, json::string_view, error_code&) {
    if (begin_scalar()) stack.push_double(d);
    end_scalar();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    if (begin_scalar()) stack.push_bool(b);
    end_scalar();
    return true;
  }
  bool on_null(error_code&) {
    if (begin_scalar()) stack.push_null();
    end_scalar();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  enum class Kind { None, Object, Array };

  // Whether the top-level member named key_ is one to keep; notes its repeats.
  bool keep_member() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i] != key_) continue;
      if (seen_[i] && std::find(repeated.begin(), repeated.end(), key_) == repeated.end()) repeated.push_back(key_);
      seen_[i] = true;
      ++kept_;
      return true;
    }
    return false;
  }
  // A value begins at the top level's own level: whether it is an element of the top-level
  // array past those kept (all of them are counted).
  bool past_kept_elements() { return depth_ == 1 && top_ == Kind::Array && array_size++ >= members_.size(); }
  // Whether the scalar now arriving is built; decided at its first part.
  bool begin_scalar() {
    if (!in_scalar_) {
      in_scalar_ = true;
      build_scalar_ = !skipping_ && !past_kept_elements();
    }
    return build_scalar_;
  }
  void end_scalar() {
    in_scalar_ = false;
    if (skipping_ && depth_ == 1) skipping_ = false;  // a dropped member's value has ended
  }
  void begin_composite(Kind kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !skipping_) {
      skipping_ = true;
      placeholder_ = past_kept_elements() ? Kind::None : kind;
    }
    ++depth_;
  }
  void end_composite() {
    --depth_;
    if (!skipping_) {  // the document's own value: every composite below it is skipped
      if (top_ == Kind::Object) {
        stack.push_object(kept_);
      } else {
        stack.push_array(std::min(array_size, members_.size()));
      }
      return;
    }
    if (depth_ != 1) return;
    skipping_ = false;
    if (placeholder_ == Kind::Object) stack.push_object(0);
    if (placeholder_ == Kind::Array) stack.push_array(0);
  }

  Members members_;
  std::vector<bool> seen_;
  std::size_t depth_ = 0;
  Kind top_ = Kind::None;
  std::size_t kept_ = 0;          // members of the top-level object pushed
  bool skipping_ = false;         // inside a value at the top level's own level that is not built
  Kind placeholder_ = Kind::None;  // what a skipped composite leaves in its place
  bool in_scalar_ = false;        // between a scalar's first part and its end
  bool build_scalar_ = false;
  std::string key_;
};

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!is_visible_text(value)) return false;
  std::string_view rest = value;
  std::size_t semicolon = rest.find(';');
  std::string_view essence = trim(rest.substr(0, semicolon));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = ascii_lower(essence.substr(0, slash));
  std::string subtype = ascii_lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters must at least be name=value pairs; the media type is malformed otherwise.
  while (semicolon != std::string_view::npos) {
    rest = rest.substr(semicolon + 1);
    semicolon = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, semicolon));
    if (parameter.empty()) continue;
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals)) ||
        equals + 1 == parameter.size())
      return false;
  }
  if (type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::variant<JsonDocument, std::string> parse_json_strict(std::string_view text, Members members) {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  json::basic_parser<StrictHandler> parser(options, members);
  error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) return ec.message();
  JsonDocument document;
  document.value = parser.handler().stack.release();
  document.repeated_top_level_members = std::move(parser.handler().repeated);
  document.top_level_array_size = parser.handler().array_size;
  return document;
}

http::HttpResponse shape_error(std::string reason) {
  return plain_text(422, std::string(kShapeFailed) + reason);
}

runtime::Task<std::variant<JsonDocument, http::HttpResponse>> json_body(http::HttpRequest& request,
                                                                        Members members) {
  std::optional<std::string_view> type = request.headers.find("content-type");
  if (!type || !is_json_content_type(*type)) co_return plain_text(415, std::string(kNotJson));
  std::string body;
  for (;;) {
    http::BodyChunk chunk = co_await request.body.next_frame();
    if (chunk.error) co_return plain_text(400, std::string(kBufferFailed) + chunk.error.message());
    if (chunk.data.empty()) break;
    if (chunk.data.size() > kJsonBodyLimit - body.size()) {
      co_return plain_text(413, std::string(kBufferFailed) + "length limit exceeded");
    }
    body += chunk.data;
  }
  auto parsed = parse_json_strict(body, members);
  if (auto* fault = std::get_if<std::string>(&parsed)) co_return plain_text(400, std::string(kParseFailed) + *fault);
  co_return std::get<JsonDocument>(std::move(parsed));
}

}  // namespace tallowbrine::admin
