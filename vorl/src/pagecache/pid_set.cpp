/*
 * Looks ids up by walking from a key's hashed home slot to the key itself or the first empty slot.
 * That walk ends only if the table has an empty slot, so insert grows before it probes, while
 * erase and contains return early when there is no table. The largest id bypasses the slots, since
 * adding 1 would wrap it to 0, the empty mark.
 */
#include "pagecache/pid_set.h"

#include <algorithm>

namespace vorl {

namespace {
constexpr std::size_t kMinSlots = 16;
}  // namespace

std::size_t PidSet::find_slot(std::uint64_t key) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key) & mask;
  while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask;
  return i;
}

bool PidSet::insert(PageId pid) {
  if (pid == kMaxPid) {
    if (has_max_) return false;
    has_max_ = true;
    ++size_;
    return true;
  }
  // Growth comes before the probe because a rehash moves every key. With 16 slots the 13th id
  // doubles the table (13 * 4 = 52 > 48), even if it proves to be a duplicate.
  const std::uint64_t key = pid + 1;
  // At most 3/4 of the slots taken: probes stay short.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t i = find_slot(key);
  if (slots_[i] == key) return false;
  slots_[i] = key;
  ++size_;
  return true;
}

bool PidSet::erase(PageId pid) {
  if (pid == kMaxPid) {
    if (!has_max_) return false;
    has_max_ = false;
    --size_;
    return true;
  }
  if (slots_.empty()) return false;
  const std::uint64_t key = pid + 1;
  std::size_t hole = find_slot(key);
  if (slots_[hole] != key) return false;
  // Backward shift: pull later members of the probe run into the hole when their home
  // does not lie between the hole and where they sit, so no probe meets a gap early.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t h = home(slots_[j]) & mask;
    // The second form covers a run that wraps past the end. With the hole at 14 and j at 1, homes
    // 15, 0 and 1 stay, while a key with home 13 or 14 moves.
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
  --size_;
  return true;
}

bool PidSet::contains(PageId pid) const noexcept {
  if (pid == kMaxPid) return has_max_;
  if (slots_.empty()) return false;
  return slots_[find_slot(pid + 1)] == pid + 1;
}

void PidSet::clear() noexcept {
  std::vector<std::uint64_t>().swap(slots_);
  size_ = 0;
  has_max_ = false;
}

std::set<PageId> PidSet::to_set() const {
  std::set<PageId> out;
  for (std::uint64_t key : slots_) {
    if (key != 0) out.insert(key - 1);
  }
  if (has_max_) out.insert(kMaxPid);
  return out;
}

std::vector<PageId> PidSet::to_sorted() const {
  std::vector<PageId> out;
  out.reserve(size_);
  for (std::uint64_t key : slots_) {
    if (key != 0) out.push_back(key - 1);
  }
  std::sort(out.begin(), out.end());
  // Appended after the sort: it is the largest id, so the order holds.
  if (has_max_) out.push_back(kMaxPid);
  return out;
}

void PidSet::reserve(std::size_t n) {
  std::size_t slots = slots_.empty() ? kMinSlots : slots_.size();
  while (n * 4 > slots * 3) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void PidSet::grow() { rehash(slots_.empty() ? kMinSlots : slots_.size() * 2); }

void PidSet::rehash(std::size_t slots) {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(slots, 0);
  for (std::uint64_t key : old) {
    if (key != 0) slots_[find_slot(key)] = key;
  }
}

}  // namespace vorl
