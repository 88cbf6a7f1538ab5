#pragma once
// The periodic flusher: one "log flusher" thread per open database that bounds how long
// written data stays only in memory. Every period it seals the current log buffer when it
// holds data (a worker job then writes and syncs it), spends up to half the period moving
// live pages out of segments being cleaned, and syncs the log file.
//
// The thread holds `state_lock` except while it sleeps, so the drop can change the state
// only between cycles. Once stopping, it runs cycles back to back while the previous one
// sealed data, and ends at the first that seals nothing. A failed seal ends it for good;
// a failed page rewrite is logged and that page is tried again in a later cycle (the
// thread goes on sealing and syncing); a failed file sync is logged, stored as the
// database's background
// error (a failed fsync may have dropped dirty pages, and Linux reports that once per open
// file, so nothing may later be reported durable on top of it) and the thread goes on.
// While an error is stored it neither seals nor cleans (both would only meet that error),
// but keeps syncing every period until the database is released.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "pagecache/iobuf.h"
#include "vorl/result.h"
#include "vorl/types.h"

namespace vorl {

enum class FlusherState : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2 };

// Seals the current log buffer when it holds data; returns the bytes it held, 0 when
// nothing was sealed.
Result<std::uint64_t> roll_iobuf(IoBufs& iobufs);

class Flusher {
 public:
  // Moves the page `pid` out of the segment at `segment` (the page cache's rewrite_page,
  // which pins the epoch for the step). `ahead` holds the ids the next steps will move
  // (0 for none), whose pages the step may ask for meanwhile.
  using RewritePage = std::function<Result<void>(PageId pid, LogOffset segment, std::span<const PageId> ahead)>;

  // Starts the thread named `name`; failure to create it is fatal.
  static std::unique_ptr<Flusher> start(std::string name, std::shared_ptr<IoBufs> iobufs, RewritePage rewrite,
                                        std::uint64_t flush_every_ms);
  // Stops the thread and joins it.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  FlusherState state() const;

 private:
  struct Shared {
    std::mutex state_lock;
    std::condition_variable wakeup;
    FlusherState state = FlusherState::Running;  // guarded by state_lock
    std::optional<std::string> fatal_text;       // guarded by state_lock
  };

  Flusher() = default;
  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<IoBufs> iobufs, RewritePage rewrite,
                  std::chrono::milliseconds period);

  std::mutex thread_handle_;
  std::optional<std::thread> thread_;  // guarded by thread_handle_
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorl
