#pragma once
// ApiMessage: the JSON API's one failure answer, {"message":<text>} written compactly.
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace tallowbrine::admin::api {

struct ApiMessage {
  std::string message;

  // `status`, content type "application/json", the body {"message":...}.
  static http::HttpResponse into_response(unsigned status, std::string_view text);
};

// A compact JSON object of one string member: {"<name>":"<value>"}.
std::string json_object_of(std::string_view name, std::string_view value);

}  // namespace tallowbrine::admin::api
