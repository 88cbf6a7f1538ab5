#pragma once
// A claimed slot of the current log buffer, holding one encoded log message.
//
// The owner finishes it exactly once: complete() keeps the message, abort() turns it into
// a Canceled message (removing the blob file of a fresh blob), and destroying an
// unfinished reservation cancels it. Finishing releases the slot's writer count; the last
// writer to leave a sealed buffer starts its write (see pagecache/iobuf.h). A reservation
// must not outlive the Log it came from. It holds only the buffer's address: its counted
// writer keeps the buffer alive until it finishes.
#include <cstddef>
#include <span>
#include <utility>

#include "vorl/disk_pointer.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

class IoBufs;
struct IoBuf;

class Reservation {
 public:
  Reservation(IoBufs* iobufs, IoBuf* buf, std::size_t slot_offset, std::size_t slot_len, Lsn lsn,
              std::size_t header_len, DiskPtr pointer, bool is_blob_rewrite) noexcept;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Cancels an unfinished reservation; an error goes to the configuration's global error.
  ~Reservation();

  // Keeps the message: returns its lsn and where it lies.
  Result<std::pair<Lsn, DiskPtr>> complete();
  // Turns the message into a Canceled one.
  Result<void> abort();

  Lsn lsn() const noexcept { return lsn_; }
  const DiskPtr& pointer() const noexcept { return pointer_; }
  std::size_t len() const noexcept { return slot_len_; }
  std::size_t header_len() const noexcept { return header_len_; }
  bool is_blob_rewrite() const noexcept { return is_blob_rewrite_; }
  // The encoded message (header, then body); empty once finished.
  std::span<std::uint8_t> bytes() noexcept;

  // Finishes the slot: `valid` keeps the message, otherwise it becomes Canceled. A second
  // finish is fatal.
  Result<void> flush(bool valid);

 private:
  IoBufs* iobufs_;
  IoBuf* buf_;  // null once finished
  std::size_t slot_offset_;  // from the buffer's base
  std::size_t slot_len_;
  Lsn lsn_;
  std::size_t header_len_;
  DiskPtr pointer_;
  bool flushed_ = false;
  bool is_blob_rewrite_;
};

}  // namespace vorl
