/*
 * Builds one-member JSON objects and wraps them as failure answers. Name and value each pass
 * through Boost.JSON's serializer, so quotes, backslashes and control characters come out escaped.
 */
#include "admin/api/api_message.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "admin/responses.h"

namespace tallowbrine::admin::api {

std::string json_object_of(std::string_view name, std::string_view value) {
  std::string out = "{";
  out += boost::json::serialize(boost::json::string(name));
  out += ':';
  out += boost::json::serialize(boost::json::string(value));
  out += '}';
  return out;
}

http::HttpResponse ApiMessage::into_response(unsigned status, std::string_view text) {
  return json_answer(status, json_object_of("message", text));
}

}  // namespace tallowbrine::admin::api
