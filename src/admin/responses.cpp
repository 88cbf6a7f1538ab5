/*
 * Builds complete answers in memory and edits their header lists. Both builders share one helper
 * that stores the content type under a lower-case name, which the byte-for-byte name comparisons
 * in the lookup and replacement functions rely on.
 */
#include "admin/responses.h"

#include <algorithm>

namespace tallowbrine::admin {

namespace {

http::HttpResponse typed_answer(unsigned status, std::string_view type, std::string body) {
  http::HttpResponse response;
  response.status = status;
  response.headers.emplace_back("content-type", std::string(type));
  response.body = std::move(body);
  return response;
}

}  // namespace

http::HttpResponse plain_text(unsigned status, std::string text) {
  return typed_answer(status, kPlainTextType, std::move(text));
}

http::HttpResponse json_answer(unsigned status, std::string body) { return typed_answer(status, kJsonType, std::move(body)); }

bool is_visible_text(std::string_view value) {
  for (unsigned char c : value) {
    // DEL (0x7F) and the bytes of non-ASCII UTF-8 characters fail; an empty value passes.
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return false;
  }
  return true;
}

void set_header(http::HttpResponse& response, std::string_view name, std::string value) {
  // Erasing first leaves exactly one field of that name, now last in the list.
  std::erase_if(response.headers, [name](const auto& field) { return field.first == name; });
  response.headers.emplace_back(std::string(name), std::move(value));
}

// The view points into `response` and lasts only until its headers change.
std::string_view response_header(const http::HttpResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.headers) {
    if (field == name) return value;
  }
  return {};
}

}  // namespace tallowbrine::admin
