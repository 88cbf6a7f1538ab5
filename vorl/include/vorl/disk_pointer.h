#pragma once
// DiskPtr: where one page version lies on disk.
#include <optional>
#include <string>

#include "vorl/types.h"

namespace vorl {

class DiskPtr {
 public:
  enum class Kind : std::uint8_t { Inline = 0, Blob = 1 };

  // The whole message lies in the log at `offset`.
  static DiskPtr inline_at(LogOffset offset) { return DiskPtr(Kind::Inline, offset, 0); }
  // The log holds a pointer message at `offset`; the version lies in the blob file named by `blob_lsn`.
  static DiskPtr blob_at(LogOffset offset, Lsn blob_lsn) { return DiskPtr(Kind::Blob, offset, blob_lsn); }

  Kind kind() const noexcept { return kind_; }
  bool is_inline() const noexcept { return kind_ == Kind::Inline; }
  bool is_blob() const noexcept { return kind_ == Kind::Blob; }
  LogOffset offset() const noexcept { return offset_; }
  // Fatal for an inline pointer.
  Lsn blob_lsn() const;

  // "Inline(4096)" or "Blob(4096, 77)"
  std::string debug() const;

  friend bool operator==(const DiskPtr&, const DiskPtr&) = default;

 private:
  DiskPtr(Kind kind, LogOffset offset, Lsn blob_lsn) : kind_(kind), offset_(offset), blob_lsn_(blob_lsn) {}
  Kind kind_;
  LogOffset offset_;
  Lsn blob_lsn_;
};

// "None" or "Some(Inline(4096))"
std::string optional_disk_ptr_debug(const std::optional<DiskPtr>& ptr);

}  // namespace vorl
