// Reading the newest snapshot file, advancing a snapshot over the log written after it,
// writing the result back, and the clean-ups that run with it (torn segments, stray blobs).
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/metrics.h"
#include "base/threadpool.h"
#include "pagecache/blob_io.h"
#include "pagecache/header.h"
#include "pagecache/parallel_io.h"
#include "pagecache/snapshot.h"
#include "platform/corruption.h"
#include "platform/debug_text.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::snapshot";
constexpr const char* kBlobTarget = "vorl::pagecache::blob_io";

std::string optional_lsn_debug(std::optional<Lsn> lsn) {
  return lsn ? fmt::format("Some({})", *lsn) : std::string("None");
}

// One replayed log item into the page-state table.
Result<void> apply_item(Snapshot& snapshot, const LogItem& item, std::optional<Lsn> old_stable, Lsn max_lsn) {
  VORL_TRACE(kTarget, "in advance_snapshot looking at item with pid {} lsn {} ptr {}", item.pid, item.lsn,
             item.pointer.debug());
  if (item.lsn < old_stable.value_or(-1)) {
    VORL_TRACE(kTarget, "continuing in advance_snapshot, lsn {} ptr {} stable_lsn {}", item.lsn, item.pointer.debug(),
               optional_lsn_debug(old_stable));
    return {};
  }
  if (item.lsn >= max_lsn) {
    VORL_ERROR(kTarget, "lsn {} >= iter max_lsn {}", item.lsn, max_lsn);
    return DbError::corruption();
  }
  VORL_TRACE(kTarget, "trying to deserialize buf for pid {} ptr {} lsn {}", item.pid, item.pointer.debug(), item.lsn);
  force_metrics();

  const std::size_t previous_len = snapshot.pt.size();
  if (item.pid >= previous_len) snapshot.pt.resize(item.pid + 1, PageState::uninitialized());
  PageState& entry = snapshot.pt[item.pid];
  const VersionLocation version{item.lsn, item.pointer, item.len};
  switch (item.kind) {
    case LogKind::Replace:
      VORL_TRACE(kTarget, "compact of pid {} at ptr {} lsn {}", item.pid, item.pointer.debug(), item.lsn);
      entry = PageState::present(version);
      return {};
    case LogKind::Link:
      if (auto* present = entry.get_if<PageState::Present>()) {
        VORL_TRACE(kTarget, "append of pid {} at lid {} lsn {}", item.pid, item.pointer.offset(), item.lsn);
        const Lsn last = present->frags.empty() ? present->base.lsn : present->frags.back().lsn;
        if (last < item.lsn) {
          present->frags.push_back(version);
        } else {
          VORL_DEBUG(kTarget, "skipping merging item {} into existing PageState::Present({})",
                     fmt::format("({}, {}, {}, {}, {})", log_kind_name(item.kind), item.pid, item.lsn,
                                 item.pointer.debug(), item.len),
                     entry.debug());
        }
        return {};
      }
      VORL_TRACE(kTarget, "skipping dangling append of pid {} at lid {} lsn {}", item.pid, item.pointer.offset(),
                 item.lsn);
      // Every entry added for this item goes again, not only the last: the ones below it
      // would be left as holes that no snapshot can record.
      if (snapshot.pt.size() > previous_len) {
        if (!snapshot.pt.back().is<PageState::Uninitialized>()) {
          VORL_ERROR(kTarget, "expected previous page state to be uninitialized");
          return DbError::corruption();
        }
        snapshot.pt.resize(previous_len, PageState::uninitialized());
      }
      return {};
    case LogKind::Free:
      VORL_TRACE(kTarget, "free of pid {} at ptr {} lsn {}", item.pid, item.pointer.debug(), item.lsn);
      entry = PageState::free(item.lsn, item.pointer);
      return {};
    case LogKind::Skip:
    case LogKind::Corrupted: break;
  }
  VORL_ERROR(kTarget, "unexpected messagekind in snapshot application for pid {}: {}", item.pid,
             log_kind_name(item.kind));
  return DbError::corruption();
}

// The blob files of the versions that this replay installed (the ones from the old
// snapshot were checked when it was built): a version whose blob cannot be read back would
// be a durable write lost.
Result<void> check_replayed_blobs(const Snapshot& snapshot, std::optional<Lsn> old, const RunningConfig& config,
                                  io::FileSystem& fs) {
  const Lsn from = old.value_or(-1);
  auto check = [&](const VersionLocation& v) -> Result<void> {
    if (!v.pointer.is_blob() || v.lsn < from) return {};
    VORL_TRY(read_live_blob(fs, database_dir(*config.inner), v.pointer.blob_lsn()));
    return {};
  };
  for (const PageState& state : snapshot.pt) {
    if (const auto* present = state.get_if<PageState::Present>()) {
      VORL_TRY(check(present->base));
      for (const VersionLocation& f : present->frags) VORL_TRY(check(f));
    }
  }
  return {};
}

// The rest of the segment that the log continues in after `cur`, cleared before anything
// new is written there: out-of-order buffer writes can leave whole later messages behind
// a gap, and nothing after the end may ever be read back as a message. None when the log
// does not continue in the segment at `base` (no room left there for a message).
struct TailRange {
  LogOffset from;
  std::size_t len;
  bool operator==(const TailRange&) const = default;
};

std::optional<TailRange> tail_to_clear(Lsn cur, std::optional<LogOffset> base, Lsn s) {
  const Lsn offset = cur % s;
  if (!base || offset < static_cast<Lsn>(SEG_HEADER_LEN) || offset + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= s) {
    return std::nullopt;
  }
  return TailRange{*base + static_cast<LogOffset>(offset), static_cast<std::size_t>(s - offset)};
}

Result<void> clear_range(io::File& file, TailRange range, bool sync) {
  const std::vector<std::uint8_t> zeros(range.len, 0);
  VORL_TRY(write_all_at(file, zeros, range.from));
  if (sync) VORL_TRY(file.sync_data());
  return {};
}

// The tail cleared on the worker pool while the replay runs, from where the tail scan found
// the log to end. It writes only past the valid end of the log, which no recovery from
// these files reads (each ends at the same place whatever those bytes hold), so it needs
// no decision of the replay and may come before the new snapshot. The replay stops there
// too unless a torn batch stops it earlier; the range it settles on is then cleared after
// this one.
//
// Waited for on every way out of advance_snapshot: nothing may still write the log file
// once the open has returned or failed.
class EarlyTailClear {
 public:
  EarlyTailClear(const LogIter& iter, const RunningConfig& config)
      : range_(planned(iter, config)), cell_(start(range_, config)) {
    if (!cell_) range_.reset();
  }
  ~EarlyTailClear() { ignore_result(finish()); }
  EarlyTailClear(const EarlyTailClear&) = delete;
  EarlyTailClear& operator=(const EarlyTailClear&) = delete;

  // Waits for the early clearing; its failure, if it failed.
  Result<void> finish() {
    if (!cell_) return {};
    std::optional<Result<void>> out = std::move(*cell_).wait();
    cell_.reset();
    // A job dropped unrun cleared nothing.
    if (!out || !out->ok()) range_.reset();
    if (!out) return {};
    return std::move(*out);
  }

  // Clears `range` durably, unless the early clearing did exactly that.
  Result<void> clear(const RunningConfig& config, TailRange range) {
    VORL_TRY(finish());
    if (range_ == range) return {};
    return clear_range(*config.file, range, !config->temporary);
  }

 private:
  // The tail that the log's expected end leaves to clear, if any.
  static std::optional<TailRange> planned(const LogIter& iter, const RunningConfig& config) {
    const std::optional<LogIter::End> end = iter.expected_end();
    if (!end) return std::nullopt;
    return tail_to_clear(end->cur_lsn, end->segment, static_cast<Lsn>(config->segment_size));
  }
  // The clearing of `range` on the pool; none without a range or when no job could start.
  static std::optional<ResultCell<Result<void>>> start(const std::optional<TailRange>& range,
                                                       const RunningConfig& config) {
    if (!range) return std::nullopt;
    Result<ResultCell<Result<void>>> job =
        spawn_job([file = config.file, range = *range, sync = !config->temporary]() mutable {
          Result<void> out = clear_range(*file, range, sync);
          file.reset();
          return out;
        });
    if (!job.ok()) return std::nullopt;
    return std::move(*job);
  }

  std::optional<TailRange> range_;
  std::optional<ResultCell<Result<void>>> cell_;
};

// Where the log continues after the replay: the new stable lsn and active segment.
Result<void> settle_log_end(const LogIter& iter, Snapshot& snapshot, std::optional<Lsn> old,
                            const RunningConfig& config, EarlyTailClear& early, bool& tail_cleared) {
  const std::optional<Lsn> cur = iter.cur_lsn();
  const Lsn s = static_cast<Lsn>(config->segment_size);
  if (!cur && old) {
    VORL_TRACE(kTarget,
               "no recovery progress happened since the last snapshot was generated, returning the previous one");
    return {};
  }
  if (!cur || (!old && *cur <= 0)) {
    VORL_TRACE(kTarget, "db is empty, returning default snapshot");
    if (!(snapshot == Snapshot{})) {
      VORL_ERROR(kTarget, "expected snapshot to be Snapshot::default");
      return DbError::corruption();
    }
    return {};
  }

  const Lsn offset = *cur % s;
  const std::optional<LogOffset> base = iter.segment_offset();
  if ((offset >= 1 && offset < static_cast<Lsn>(SEG_HEADER_LEN)) || (offset == 0 && base)) {
    VORL_ERROR(kTarget, "expected segment progress {} to be above SEG_HEADER_LEN or == 0, cur_lsn: {}", offset, *cur);
    return DbError::corruption();
  }
  Lsn stable = *cur;
  std::optional<LogOffset> active;
  if (offset + static_cast<Lsn>(MAX_MSG_HEADER_LEN) >= s) {
    // Too little room for any message: the log continues in a fresh segment.
    stable = *cur + s - offset;
    VORL_TRACE(kTarget, "bumping snapshot.stable_lsn to {}", stable);
  } else if (base) {
    // Through the segment's last byte, which the log's start would clear again otherwise.
    const TailRange range = *tail_to_clear(*cur, base, s);
    VORL_DEBUG(kTarget, "zeroing the end of the recovered segment at lsn {} between lids {} and {}", *cur - offset,
               range.from, range.from + range.len);
    VORL_TRY(early.clear(config, range));
    tail_cleared = true;
    active = *base;
  }
  if (old && stable < *old) {
    VORL_ERROR(kTarget,
               "unexpected corruption encountered in storage snapshot file. stable lsn {} should be >= "
               "snapshot.stable_lsn {}",
               stable, *old);
    return DbError::corruption();
  }
  snapshot.stable_lsn = stable;
  snapshot.active_segment = active;
  return {};
}

// Rust-style integer parse: optional sign, decimal digits, the whole name.
std::optional<std::string> parse_lsn(const std::string& name, Lsn& out) {
  if (name.empty()) return "cannot parse integer from empty string";
  const char* first = name.data();
  const char* last = name.data() + name.size();
  if (*first == '+') ++first;
  if (first == last || (*first == '-' && first + 1 == last)) return "invalid digit found in string";
  auto [end, ec] = std::from_chars(first, last, out);
  if (ec == std::errc::result_out_of_range) {
    return *first == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  if (ec != std::errc() || end != last) return "invalid digit found in string";
  return std::nullopt;
}

}  // namespace

Result<std::optional<Snapshot>> read_snapshot(const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(std::vector<std::filesystem::path> paths, list_snapshot_files(fs, database_dir(*config.inner)));
  std::optional<std::filesystem::path> newest = newest_snapshot_file(std::move(paths));
  if (!newest) {
    VORL_DEBUG(kTarget, "no previous snapshot found");
    return std::optional<Snapshot>{};
  }
  VORL_TRY_ASSIGN(std::vector<std::uint8_t> bytes, fs.read_file(*newest));
  VORL_TRY_ASSIGN(Snapshot snapshot, snapshot_file_decode(bytes));
  return std::optional<Snapshot>(std::move(snapshot));
}

Result<Snapshot> advance_snapshot(LogIter iter, Snapshot snapshot, const RunningConfig& config, io::FileSystem& fs,
                                  AdvanceReport* report) {
  VORL_TRACE(kTarget, "building on top of old snapshot: {}", snapshot.debug());
  const std::optional<Lsn> old = snapshot.stable_lsn;
  const Lsn max_lsn = iter.max_lsn().value_or(INT64_MAX);
  EarlyTailClear early(iter, config);
  while (true) {
    VORL_TRY_ASSIGN(std::optional<LogItem> item, iter.next());
    if (!item) break;
    VORL_TRY(apply_item(snapshot, *item, old, max_lsn));
  }
  // The tail scan found whole messages up to max_lsn: bytes below it that do not read back
  // are damage, and replaying what lies past them would serve a state that never was.
  if (iter.ended_on_damage() && iter.cur_lsn() && *iter.cur_lsn() <= max_lsn) {
    return corruption_found(
        fmt::format("the log does not read back at lsn {}, below its valid end {}", *iter.cur_lsn(), max_lsn));
  }
  VORL_TRY(check_replayed_blobs(snapshot, old, config, fs));

  // A page id below a logged one that was never logged itself (an allocation that failed
  // after taking its id) has no state to record.
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    if (snapshot.pt[pid].is<PageState::Uninitialized>()) {
      VORL_ERROR(kTarget, "page id {} was never logged although higher page ids were", pid);
      return DbError::corruption();
    }
  }

  bool tail_cleared = false;
  VORL_TRY(settle_log_end(iter, snapshot, old, config, early, tail_cleared));
  VORL_TRY(early.finish());
  VORL_TRACE(kTarget, "generated snapshot: {}", snapshot.debug());

  if (snapshot.stable_lsn) {
    if (!old || *old < *snapshot.stable_lsn) {
      if (report != nullptr && report->leave_write) {
        // What follows here may come first: it only touches what lies past the end of the
        // log, where a replay from the older snapshot ends too.
        report->write_left = true;
      } else {
        VORL_TRY(write_snapshot(config, snapshot, fs));
      }
    } else if (*snapshot.stable_lsn < *old) {
      VORL_ERROR(kTarget, "unexpected corruption encountered in storage snapshot file");
      return DbError::corruption();
    }
  } else if (old) {
    VORL_ERROR(kTarget, "unexpected corruption encountered in storage snapshot file");
    return DbError::corruption();
  }

  // Segments the replay never reached lie past the end of the valid log. (A segment's
  // worth of zeros costs about as much as replaying it: only made when one is needed.)
  std::vector<std::uint8_t> zeros;
  if (!iter.remaining_segments().empty()) zeros.assign(config->segment_size, 0);
  for (const auto& [lsn, lid] : iter.remaining_segments()) {
    VORL_DEBUG(kTarget, "zeroing torn segment at lsn {} lid {}", lsn, lid);
    VORL_TRY(write_all_at(*config.file, zeros, lid));
    if (!config->temporary) VORL_TRY(config.file->sync_data());
  }

  // Also with no stable lsn: a kill can lose a blob's pointer message while its synced
  // file stays, and the next blob written at that lsn would then fail for good.
  VORL_TRY(gc_blobs(config, snapshot.stable_lsn.value_or(0), fs));
  if (report != nullptr) report->tail_cleared = tail_cleared;
  return snapshot;
}

Result<Snapshot> read_snapshot_or_default(const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(std::optional<Snapshot> found, read_snapshot(config, fs));
  return found ? std::move(*found) : Snapshot{};
}

Result<void> record_release_snapshot(const RunningConfig& config, io::FileSystem& fs) {
  VORL_TRY_ASSIGN(Snapshot snapshot, read_snapshot_or_default(config, fs));
  VORL_TRY_ASSIGN(LogIter iter, recovery_log_iter(snapshot.stable_lsn.value_or(0), config, fs));
  VORL_TRY(advance_snapshot(std::move(iter), std::move(snapshot), config, fs));
  return {};
}

Result<void> write_snapshot(const RunningConfig& config, const Snapshot& snapshot, io::FileSystem& fs) {
  VORL_TRACE(kTarget, "writing snapshot {}", snapshot.debug());
  const std::vector<std::uint8_t> bytes = snapshot_file_encode(snapshot);

  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(database_dir(*config.inner), ec);
  if (ec) return DbError::io(IoError::os(ec.value()));
  const std::string name = snapshot_file_name(snapshot.stable_lsn);
  const std::filesystem::path final_path = dir / name;
  const std::filesystem::path temp_path = dir / (name + std::string(kSnapshotGeneratingSuffix));

  VORL_TRY(fs.create_dir_all(dir));
  {
    io::OpenOptions options;
    options.write = true;
    options.create = true;
    // A longer leftover of an interrupted attempt must not survive behind the new bytes.
    options.truncate = true;
    VORL_TRY_ASSIGN(std::shared_ptr<io::File> file, fs.open(temp_path, options));
    VORL_TRY(file->write_all_at(bytes, 0));
    VORL_TRY(file->sync_all());
  }
  VORL_TRACE(kTarget, "wrote snapshot to {}", temp_path.string());
  VORL_TRY(fs.rename(temp_path, final_path));
  VORL_TRACE(kTarget, "renamed snapshot to {}", final_path.string());
  // The new name must be durable before the only other copy of the recovery state goes.
  VORL_TRY(fs.sync_dir(dir));

  VORL_TRY_ASSIGN(std::vector<std::string> names, fs.list_dir(dir));
  for (const std::string& other : names) {
    const std::string_view n = other;
    if (!n.starts_with(kSnapshotPrefix) || n.ends_with(kSnapshotInMotionSuffix) || other == name) continue;
    const std::filesystem::path path = dir / other;
    VORL_DEBUG(kTarget, "removing old snapshot file {}", debug_quote(path.string()));
    Result<void> removed = fs.remove_file(path);
    if (!removed.ok()) {
      VORL_WARN(kTarget, "failed to remove old snapshot file, maybe snapshot race? {}", removed.error().display());
    }
  }
  return {};
}

Result<void> gc_blobs(const RunningConfig& config, Lsn stable_lsn, io::FileSystem& fs) {
  const std::filesystem::path dir = database_dir(*config.inner) / kBlobsDirName;
  VORL_TRY_ASSIGN(std::vector<std::string> names, fs.list_dir(dir));
  VORL_DEBUG(kBlobTarget, "gc_blobs removing any blob with an lsn above {}", stable_lsn);

  std::vector<std::filesystem::path> doomed;
  for (const std::string& name : names) {
    Lsn lsn = 0;
    if (std::optional<std::string> bad = parse_lsn(name, lsn)) {
      VORL_WARN(kBlobTarget, "blobs directory contains unparsable path ({}): {}", name, *bad);
      continue;
    }
    if (lsn >= stable_lsn) doomed.push_back(dir / name);
  }
  if (doomed.empty()) return {};

  std::string listed = "[";
  for (std::size_t i = 0; i < doomed.size(); ++i) listed += (i ? ", " : "") + debug_quote(doomed[i].string());
  VORL_WARN(kBlobTarget, "removing {} blobs that have a higher lsn than our stable log: {}", doomed.size(),
            listed + "]");
  for (const auto& path : doomed) VORL_TRY(fs.remove_file(path));
  return {};
}

}  // namespace vorl
