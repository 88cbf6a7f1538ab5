#pragma once
// EngineContext: the four shared parts that an open database and every tree handle carry,
// in this order: the configuration and the open, locked log file (RunningConfig), the
// flusher slot, and the page cache. Copying one adds a reference to each.
//
// Release order matters only in one place: the flusher holds its own reference to the
// page cache, so the page cache (and with it the log's last flush and sync) goes only
// after the last flusher slot has stopped and joined the "log flusher" thread.
#include <memory>
#include <mutex>

#include "base/config.h"
#include "flusher.h"
#include "pagecache/page_cache.h"

namespace vorl {

// A mutex over the optional flusher; empty when the configuration has no flush period.
// Destroying the last reference stops and joins the flusher thread.
struct FlusherSlot {
  std::mutex mutex;
  std::unique_ptr<Flusher> flusher;  // guarded by mutex
};

struct EngineContext {
  RunningConfig config;
  std::shared_ptr<FlusherSlot> flusher;
  std::shared_ptr<PageCache> pagecache;
};

}  // namespace vorl
