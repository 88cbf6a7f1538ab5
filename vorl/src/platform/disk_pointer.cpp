/*
 * Reads and prints disk pointers according to their kind, ending in a fatal error when an LSN is
 * asked of a pointer that is not a blob.
 */
#include "vorl/disk_pointer.h"

#include <fmt/format.h>

#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

Lsn DiskPtr::blob_lsn() const {
  if (kind_ != Kind::Blob) fatal(fatal_texts::kBlobCalledInternalDisk);
  return blob_lsn_;
}

std::string DiskPtr::debug() const {
  if (kind_ == Kind::Inline) return fmt::format("Inline({})", offset_);
  return fmt::format("Blob({}, {})", offset_, blob_lsn_);
}

// An inline pointer at offset 16 gives Some(Inline(16)).
std::string optional_disk_ptr_debug(const std::optional<DiskPtr>& ptr) {
  return ptr ? "Some(" + ptr->debug() + ")" : std::string("None");
}

}  // namespace vorl
