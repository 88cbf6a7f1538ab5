#pragma once
// Answers shared by the admin routes.
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace tallowbrine::admin {

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

// `status`, content type "text/plain; charset=utf-8", `text` as the body: the rejections
// made before a handler runs.
http::HttpResponse plain_text(unsigned status, std::string text);

// `status`, content type "application/json", `body` as it is.
http::HttpResponse json_answer(unsigned status, std::string body);

// Visible ASCII, spaces and tabs: what a request header value must hold to be read as text.
bool is_visible_text(std::string_view value);

// Sets the header `name` (lower case) to `value`, replacing every field of that name.
void set_header(http::HttpResponse& response, std::string_view name, std::string value);

// The first value of the header `name` (lower case) of a response; empty when absent.
std::string_view response_header(const http::HttpResponse& response, std::string_view name);

}  // namespace tallowbrine::admin
