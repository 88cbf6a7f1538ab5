#pragma once
// Damage found in bytes read from disk. Unlike a broken invariant of memory (fatal), it
// never ends the process: it is logged with its text and answered with Corruption.
#include <optional>
#include <string_view>

#include "vorl/disk_pointer.h"
#include "vorl/log.h"
#include "vorl/result.h"

namespace vorl {

inline DbError corruption_found(std::string_view text, std::optional<DiskPtr> at = std::nullopt) {
  VORL_ERROR("vorl", "{}", text);
  return DbError::corruption(at);
}

}  // namespace vorl
