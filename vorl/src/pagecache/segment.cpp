/*
 * Moves one segment through its states and keeps its byte and page-id counts, stopping fatally
 * when a call does not fit the state. While the segment is Active, replacements are only noted in
 * the deferred fields; active_to_inactive then settles them into rss and replaced_pids. After that
 * remove_pid counts directly, and the accountant frees a Draining segment once replaced_pids
 * equals max_pids. Changes that assign a fresh Segment first copy out whatever must outlive the
 * old state.
 */
#include "pagecache/segment.h"

#include <ranges>

#include <fmt/format.h>

#include "platform/fatal_texts.h"
#include "pagecache/blob_io.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::segment";

template <typename Set>
std::string set_debug(const Set& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& v : set) {
    out += fmt::format("{}{}", first ? "" : ", ", v);
    first = false;
  }
  return out + "}";
}

// Unsigned subtraction would wrap to a huge byte count, so removing more than was counted is fatal
// instead.
std::uint64_t checked_sub(std::uint64_t a, std::uint64_t b) {
  if (b > a) fatal(fatal_texts::kAttemptSubtractOverflow);
  return a - b;
}

}  // namespace

std::string offsets_debug(const std::set<LogOffset>& offsets) { return set_debug(offsets); }

std::string ordering_debug(const std::map<Lsn, LogOffset>& ordering) {
  std::string out = "{";
  bool first = true;
  for (const auto& [lsn, lid] : ordering) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", lsn, lid);
    first = false;
  }
  return out + "}";
}

// ---- Segment

Lsn Segment::base_lsn() const {
  if (is_free()) fatal(fatal_texts::kCalledLsnSegmentFree);
  return lsn;
}

std::string Segment::debug() const {
  switch (state) {
    case State::Free:
      return fmt::format("Free(Free {{ previous_lsn: {} }})",
                         previous_lsn ? fmt::format("Some({})", *previous_lsn) : std::string("None"));
    case State::Active:
      return fmt::format(
          "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, deferred_replaced_pids: {}, pids: {}, "
          "latest_replacement_lsn: {}, can_free_upon_deactivation: {}, deferred_rm_blob: {} }})",
          lsn, rss, deferred_replaced_rss, set_debug(deferred_replaced_pids.to_set()), set_debug(pids.to_set()),
          latest_replacement_lsn, set_debug(can_free_upon_deactivation), set_debug(std::views::keys(deferred_rm_blob)));
    case State::Inactive:
      return fmt::format(
          "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, "
          "latest_replacement_lsn: {} }})",
          lsn, rss, set_debug(pids.to_set()), max_pids, replaced_pids, latest_replacement_lsn);
    case State::Draining:
      return fmt::format(
          "Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} }})", lsn,
          max_pids, replaced_pids, latest_replacement_lsn);
  }
  return {};
}

// ---- Segment state changes

void Segment::free_to_active(Lsn new_lsn) {
  VORL_TRACE(kTarget, "setting Segment to Active with new lsn {}", new_lsn);
  if (!is_free()) fatal(fatal_texts::kAssertSelfFree);
  *this = Segment{};
  state = State::Active;
  lsn = new_lsn;
}

std::vector<PageId> Segment::inactive_to_draining(Lsn at_lsn) {
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Draining", at_lsn);
  if (!is_inactive()) fatal(fatal_texts::kCalledInactiveDraining + debug());
  if (at_lsn < lsn) fatal(fatal_texts::kAssertLsnInactiveLsn);
  // The list is taken before the set is emptied. max_pids and replaced_pids carry over, so the
  // count towards freeing continues from where the Inactive state left it.
  std::vector<PageId> held = pids.to_sorted();
  pids.clear();
  rss = 0;
  state = State::Draining;
  return held;
}

Lsn Segment::draining_to_free(Lsn at_lsn) {
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Free", at_lsn);
  if (!is_draining()) fatal(fatal_texts::kCalledDrainingFree + debug());
  if (at_lsn < lsn) fatal(fatal_texts::kAssertLsnOldLsn);
  // Both values are read before the reset wipes them. The accountant uses the returned lsn to find
  // the segment holding the newest replacement, and defers the free while that one is Active;
  // previous_lsn later lets it drop the ordering entry.
  Lsn replacement = latest_replacement_lsn;
  Lsn old = lsn;
  *this = Segment{};
  previous_lsn = old;
  return replacement;
}

std::set<Lsn> Segment::active_to_inactive(Lsn at_lsn, io::FileSystem& fs, const std::filesystem::path& db_dir) {
  VORL_TRACE(kTarget, "setting Segment with lsn {} to Inactive", at_lsn);
  if (!is_active()) fatal(fatal_texts::kCalledActiveInactive + debug());
  if (at_lsn < lsn) fatal(fatal_texts::kAssertLsnActiveLsn);
  // No check of replaced_at is needed: the replacing versions lie in this segment, which stabilize
  // deactivates only once it is below the stable point.
  for (const auto& [blob, replaced_at] : deferred_rm_blob) {
    VORL_TRACE(kTarget, "removing blob {} while transitioning segment lsn {} to Inactive", blob, lsn);
    remove_blob(fs, db_dir, blob);
  }
  Segment next;
  next.state = State::Inactive;
  next.lsn = lsn;
  // With rss 1000, 300 bytes replaced, 5 ids and 2 of them deferred, the Inactive segment starts
  // at rss 700, max_pids 5 and replaced_pids 2, so 3 more replacements are awaited. The 2 ids stay
  // in pids.
  next.rss = checked_sub(rss, deferred_replaced_rss);
  next.max_pids = pids.size();
  next.replaced_pids = deferred_replaced_pids.size();
  next.latest_replacement_lsn = latest_replacement_lsn;
  next.pids = std::move(pids);
  std::set<Lsn> can_free = std::move(can_free_upon_deactivation);
  *this = std::move(next);
  return can_free;
}

void Segment::defer_free_lsn(Lsn freed_lsn) {
  if (!is_active()) fatal(fatal_texts::kCalledDeferFreeLsn + debug());
  can_free_upon_deactivation.insert(freed_lsn);
}

void Segment::insert_pid(PageId pid, Lsn version_lsn, std::uint64_t size) {
  if (!is_active()) fatal(fatal_texts::kCalledInsertPid + debug());
  if (version_lsn != lsn) fatal(fmt::format(fatal_texts::kInsertPidSpecifiedLsn, version_lsn, pid, debug()));
  // A second version of the same page adds its bytes but no second id, so max_pids later counts
  // pages, not versions.
  pids.insert(pid);
  rss += size;
}

void Segment::remove_pid(PageId pid, Lsn replacement_lsn, std::uint64_t size) {
  VORL_TRACE(kTarget, "removing pid {} at lsn {} from segment {}", pid, replacement_lsn, debug());
  switch (state) {
    case State::Active:
      if (lsn > replacement_lsn) fatal(fatal_texts::kAssertActiveLsnReplacementLsn);
      // Both lsns are segment bases, so equality means the new version lies in this same segment:
      // the old bytes die, but the page still lives here and must not count as replaced. For base
      // 8192, a replacement at 8192 changes only the bytes, while one at a higher base also
      // records the id.
      if (replacement_lsn != lsn) deferred_replaced_pids.insert(pid);
      deferred_replaced_rss += size;
      break;
    case State::Inactive:
      if (lsn > replacement_lsn) fatal(fatal_texts::kAssertLsnReplacementLsn);
      if (replacement_lsn != lsn) {
        pids.erase(pid);
        replaced_pids += 1;
      }
      rss = checked_sub(rss, size);
      break;
    case State::Draining:
      if (lsn > replacement_lsn) fatal(fatal_texts::kAssertLsnReplacementLsn);
      // The size is ignored because rss was zeroed on entering Draining; only the count of
      // replaced pages still matters.
      if (replacement_lsn != lsn) replaced_pids += 1;
      break;
    case State::Free:
      fatal(fmt::format(fatal_texts::kCalledRemovePidSegment, pid));
  }
  // Kept as a maximum, because the segment may be reused only after the segment with its newest
  // replacement is deactivated.
  if (replacement_lsn > latest_replacement_lsn) latest_replacement_lsn = replacement_lsn;
}

}  // namespace vorl
