/*
 * Reads request bodies, looks up header fields and cuts the path out of a request target. A body
 * comes either from a BodySource, to which reads are forwarded, or from bytes held in memory,
 * which are given out once. Two flags carry its state: started_ makes declared_length answer none,
 * and taken_ marks held bytes as gone. For routing, a target goes through target_path, and
 * unroutable_target turns a path that cannot be routed into a fixed message.
 */
#include "http/http_types.h"

#include <boost/beast/core/string.hpp>

#include "text/utf8.h"

namespace tallowbrine::http {

boost::asio::awaitable<BodyChunk> HttpBody::next_frame() {
  started_ = true;
  if (source_ != nullptr) co_return co_await source_->next_chunk();
  // Held bytes come out as one frame; the next call returns empty data, the end mark on which
  // read_all stops.
  if (taken_) co_return BodyChunk{};
  taken_ = true;
  co_return BodyChunk{std::move(bytes_), {}};
}

boost::asio::awaitable<BodyChunk> HttpBody::read_all() {
  BodyChunk all;
  for (;;) {
    BodyChunk frame = co_await next_frame();
    if (frame.error) {
      all.error = frame.error;
      co_return all;
    }
    if (frame.data.empty()) co_return all;
    // The first frame is moved in, so a body of one frame is not copied.
    if (all.data.empty()) {
      all.data = std::move(frame.data);
    } else {
      all.data += frame.data;
    }
  }
}

boost::asio::awaitable<boost::system::error_code> BodySource::read_exact(std::span<char>) {
  co_return boost::asio::error::operation_not_supported;
}

std::optional<std::uint64_t> HttpBody::declared_length() const {
  if (started_) return std::nullopt;
  if (source_ != nullptr) return source_->declared_length();
  return bytes_.size();
}

boost::asio::awaitable<boost::system::error_code> HttpBody::read_exact(std::span<char> into) {
  started_ = true;
  // The driver's read itself, with no coroutine of ours around it.
  if (source_ != nullptr) return source_->read_exact(into);
  return await_copy_held(into);
}

std::optional<boost::system::error_code> HttpBody::read_exact_now(std::span<char> into) {
  if (source_ == nullptr) {
    started_ = true;
    return copy_held(into);
  }
  auto done = source_->read_exact_now(into);
  // On none nothing was read, so started_ keeps its value and the caller can still size its buffer
  // by declared_length before awaiting read_exact.
  if (done) started_ = true;
  return done;
}

boost::system::error_code HttpBody::copy_held(std::span<char> into) {
  // A wrong size leaves the bytes untaken. A second read fails even for an empty body, because
  // taken_ is tested too.
  if (taken_ || into.size() != bytes_.size()) return boost::asio::error::invalid_argument;
  taken_ = true;
  std::copy(bytes_.begin(), bytes_.end(), into.begin());
  bytes_.clear();
  return boost::system::error_code();
}

boost::asio::awaitable<boost::system::error_code> HttpBody::await_copy_held(std::span<char> into) {
  co_return copy_held(into);
}

// The view points into fields_, so it must not outlive this object or a later insert.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (boost::beast::iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& field : fields_) n += boost::beast::iequals(field.first, name) ? 1 : 0;
  return n;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [field, value] : fields_) {
    if (boost::beast::iequals(field, name)) out.emplace_back(value);
  }
  return out;
}

std::string_view HttpRequest::path() const { return target_path(target); }

std::optional<std::string_view> unroutable_target(const HttpRequest& request) {
  std::string_view path = request.path();
  if (path.empty() || path.front() != '/') return kTargetNotAbsolutePath;
  // Tests the raw path, so an escape such as "%FF" passes here as plain ASCII.
  if (!is_valid_utf8(path)) return kTargetNotUtf8;
  return std::nullopt;
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string_view target_path(std::string_view target) {
  auto upto_query = [](std::string_view s) { return s.substr(0, s.find('?')); };
  if (!target.empty() && target.front() == '/') return upto_query(target);
  if (target == "*") return target;

  // Absolute form: scheme "://" authority [path] [query].
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (char c : target.substr(0, sep)) {
    if (!is_scheme_char(c)) return {};
  }
  auto rest = target.substr(sep + 3);
  auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
  return upto_query(rest.substr(path_start));
}

}  // namespace tallowbrine::http
