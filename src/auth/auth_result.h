#pragma once
// AuthResult<T>: a value, or one of access control's fixed failure texts.
//
// Access control reports every failure as a fixed text that callers pass on or wrap, never
// as a status code or an exception. It is the relay's one value-or-error template with a
// text as the error side.
#include <string>
#include <utility>

#include "text/expected.h"

namespace tallowbrine {

template <typename T>
using AuthResult = Expected<T, std::string>;

inline Unexpected<std::string> auth_failure(std::string text) { return Unexpected<std::string>{std::move(text)}; }

}  // namespace tallowbrine
