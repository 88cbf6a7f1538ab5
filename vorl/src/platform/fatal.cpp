/*
 * Reports a fatal error by throwing, so a caller can catch it.
 */
#include "vorl/fatal.h"

namespace vorl {

void fatal(std::string text) { throw Fatal(std::move(text)); }

}  // namespace vorl
