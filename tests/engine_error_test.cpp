/*
 * Checks what an EngineError turns into: its debug text, its display text and the HTTP response
 * made from it. One table drives these forms from the same error, so a row shows how they differ:
 * the debug text quotes and escapes the message, while the response body carries it as it is. A
 * second test holds the kinds to a fixed order.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace tallowbrine {
namespace {

using engine::EngineError;

TEST(EngineError, DebugDisplayAndResponseForms) {
  struct Case {
    EngineError error;
    std::string debug;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {EngineError::internal_engine_error("Failed"), R"(InternalEngineError("Failed"))", 500,
       "Internal engine error: Failed"},
      {EngineError::method_not_allowed(), "MethodNotAllowed", 405, "Method not allowed"},
      {EngineError::storage_engine_error("Failed to get message"), R"(StorageEngineError("Failed to get message"))",
       500, "Storage engine error: Failed to get message"},
      {EngineError::invalid_offset("Tried to retrieve message with invalid offset"),
       R"(InvalidOffset("Tried to retrieve message with invalid offset"))", 400,
       "Invalid offset: Tried to retrieve message with invalid offset"},
      {EngineError::invalid_request("Invalid UTF-8 in body"), R"(InvalidRequest("Invalid UTF-8 in body"))", 400,
       "Invalid request: Invalid UTF-8 in body"},
      {EngineError::authorisation_error("Not allowed to post"), R"(AuthorisationError("Not allowed to post"))", 403,
       "Authorisation error: Not allowed to post"},
      // The quoted form escapes what would break it.
      {EngineError::invalid_request("a \"b\" \\ c\n"), R"(InvalidRequest("a \"b\" \\ c\n"))", 400,
       "Invalid request: a \"b\" \\ c\n"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectations below are shared by all rows.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The display text is the debug text behind a prefix, so it shows the escaped message too;
    // formatting with fmt must give the same.
    EXPECT_EQ(c.error.display(), "Error: " + c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), "Error: " + c.debug);
    auto response = engine::engine_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  // "Method not allowed" is 6 + 1 + 3 + 1 + 7 = 18 bytes, so nothing such as a line end follows
  // it.
  EXPECT_EQ(engine::engine_error_response(EngineError::method_not_allowed()).body.size(), 18u);
}

TEST(EngineError, VariantsKeepTheirDeclaredOrder) {
  // Comparing neighbours is enough: the five links together fix the order of all six kinds.
  EXPECT_LT(EngineError::Kind::InternalEngineError, EngineError::Kind::MethodNotAllowed);
  EXPECT_LT(EngineError::Kind::MethodNotAllowed, EngineError::Kind::StorageEngineError);
  EXPECT_LT(EngineError::Kind::StorageEngineError, EngineError::Kind::InvalidOffset);
  EXPECT_LT(EngineError::Kind::InvalidOffset, EngineError::Kind::InvalidRequest);
  EXPECT_LT(EngineError::Kind::InvalidRequest, EngineError::Kind::AuthorisationError);
}

}  // namespace
}  // namespace tallowbrine
