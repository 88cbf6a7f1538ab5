/*
 * Keeps cron entries in a binary heap by moving a hole through the array instead of swapping
 * entries. `push` opens the hole at the end and `pop` at the root, and both finish in `sift_up`,
 * which fills it.
 */
#include "tasks/cron_queue.h"

#include <fmt/format.h>

#include "tasks/url_fetch.h"
#include "text/debug_quote.h"

namespace tallowbrine {
namespace {

// Strict, so equal times give false either way round; the tie order of `push` and `pop` depends on
// that.
bool earlier(const CronCommand& a, const CronCommand& b) { return a.next_execution < b.next_execution; }

}  // namespace

std::string CronCommand::debug() const {
  return fmt::format("CronCommand {{ name: {}, next_execution: {}, url: {}, expression: {}, target_topic: {} }}",
                     debug_quote_text(name), date_time_debug(next_execution), debug_quote_text(tasks::mask_url_password(url)),
                     expression.debug(), debug_quote_text(target_topic));
}

void CronHeap::sift_up(std::size_t hole, CronCommand command) {
  while (hole > 0) {
    // From position 5 the path is 2, then 0.
    const std::size_t parent = (hole - 1) / 2;
    if (!earlier(command, entries_[parent])) break;
    entries_[hole] = std::move(entries_[parent]);
    hole = parent;
  }
  entries_[hole] = std::move(command);
}

void CronHeap::push(CronCommand command) {
  entries_.push_back(std::move(command));
  const std::size_t hole = entries_.size() - 1;
  CronCommand climbing = std::move(entries_[hole]);
  sift_up(hole, std::move(climbing));
}

std::optional<CronCommand> CronHeap::pop() {
  if (entries_.empty()) return std::nullopt;
  CronCommand last = std::move(entries_.back());
  entries_.pop_back();
  // The entry just taken out was the only one, so there is no root left to refill.
  if (entries_.empty()) return last;

  CronCommand result = std::move(entries_.front());
  const std::size_t n = entries_.size();
  std::size_t hole = 0;
  std::size_t child = 1;
  // Down to the bottom without comparing with `last`: on equal times the right child.
  while (child + 1 < n) {
    if (!earlier(entries_[child], entries_[child + 1])) ++child;
    entries_[hole] = std::move(entries_[child]);
    hole = child;
    child = 2 * hole + 1;
  }
  // A last parent may have a left child only: with n = 2 the loop above is skipped and entry 1
  // moves to the root.
  if (child == n - 1) {
    entries_[hole] = std::move(entries_[child]);
    hole = child;
  }
  sift_up(hole, std::move(last));
  return result;
}

}  // namespace tallowbrine
