#pragma once
// Cron entries and the queue that holds them, earliest `next_execution` first.
//
// The queue is a growable array kept as a binary min-heap: the children of position i are
// 2i + 1 and 2i + 2, and no entry is earlier than its parent. Entries compare by
// `next_execution` alone; on equal times the order of leaving follows from the exact moves
// of `push` and `pop` below, not from the order of arrival (A, B, C, D pushed with one time
// leave as A, C, B, D).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async_mutex.h"
#include "tasks/cron_schedule.h"
#include "tasks/date_time.h"

namespace tallowbrine {

struct CronCommand {
  // A label, shown only in the debug form.
  std::string name;
  // When the entry is next due; the queue's ordering key.
  UtcDateTime next_execution;
  // An absolute http or https URL, fetched with a GET on every run.
  std::string url;
  // Gives the next run after each run.
  CronSchedule expression;
  // The topic in the default namespace that receives the fetched body.
  std::string target_topic;

  // CronCommand { name: "hourly", next_execution: 2025-03-01T08:30:00Z, url: "...",
  // expression: CronSchedule { .. }, target_topic: "news" }, with the password of the URL's
  // user-info masked.
  std::string debug() const;
};

class CronHeap {
 public:
  // The earliest entry, left in place; null when empty.
  const CronCommand* peek() const { return entries_.empty() ? nullptr : &entries_.front(); }

  // Takes the last element out, moves the hole at the root down to the bottom along the
  // earlier child (the right one on equal times), then lets the last element climb back up
  // while it is strictly earlier than the hole's parent.
  std::optional<CronCommand> pop();

  // Appends the entry and lets it climb while it is strictly earlier than its parent, so an
  // entry never passes a parent with the same time.
  void push(CronCommand command);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // The array in heap order.
  const std::vector<CronCommand>& entries() const noexcept { return entries_; }

 private:
  // Moves `command` up from the hole at `hole` and puts it in place.
  void sift_up(std::size_t hole, CronCommand command);
  std::vector<CronCommand> entries_;
};

// The `cron_queue` of the shared state: a shared handle of an asynchronous mutex over the
// heap, empty at creation. Copies share one queue. The cron task holds the lock for a whole
// tick, across its fetches and posts, and always before the locks of access control.
class CronQueue {
 public:
  using Guard = runtime::AsyncMutex<CronHeap>::Guard;

  CronQueue() : shared_(std::make_shared<runtime::AsyncMutex<CronHeap>>()) {}

  // Waits, without blocking the worker thread, until the queue is free.
  runtime::Task<Guard> lock() const { return shared_->lock(); }
  std::optional<Guard> try_lock() const { return shared_->try_lock(); }

 private:
  std::shared_ptr<runtime::AsyncMutex<CronHeap>> shared_;
};

}  // namespace tallowbrine
