#pragma once
// The text of the fatal error that `f` raises, for tests of broken-invariant paths.
#include <functional>
#include <string>

#include "vorl/fatal.h"

namespace vorl::testing {

inline std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fatal& e) {
    return e.text();
  }
  return "(no fatal error)";
}

}  // namespace vorl::testing
