/*
 * Feeds one scanning thread with log segments that pool jobs have already read and checked. The
 * first take() starts the jobs; from then on jobs and scan claim indexes of one list under the
 * State mutex, read with the mutex released, and the jobs pass outcomes back through the slots of
 * done. Each job holds its own reference to State, so it can outlive the SegmentReadahead that
 * spawned it. Once stopped, the read ahead does not resume, and later takes read directly.
 */
#include "pagecache/segment_readahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "base/threadpool.h"
#include "pagecache/logger.h"
#include "pagecache/parallel_io.h"

namespace vorl {

// buf moves into the result before any read, so the caller gets the buffer back even when a read
// fails. It must hold at least segment_size bytes.
SegmentRead read_segment_whole(io::File& file, LogOffset lid, std::uint64_t segment_size,
                               std::unique_ptr<std::uint8_t[]> buf, std::uint32_t checked_below) {
  SegmentRead out;
  out.lid = lid;
  out.buf = std::move(buf);
  Result<void> header = read_exact_at(file, out.header, lid);
  if (!header.ok()) {
    out.header_error = std::move(header).error();
    return out;
  }
  // Reading starts at lid again, so the body includes the header bytes. Reaching the end of the
  // file is no error: a last segment cut short just gives a len below segment_size.
  Result<std::size_t> read = read_exact_at_or_eof(file, std::span<std::uint8_t>(out.buf.get(), segment_size), lid);
  if (!read.ok()) {
    out.body_error = std::move(read).error();
    return out;
  }
  out.len = *read;
  out.verified =
      verified_messages(std::span<const std::uint8_t>(out.buf.get(), out.len), segment_size, checked_below);
  return out;
}

// The end is one past the start of the last verified message, not past its bytes: a last offset of
// 100 gives 101. 0 means that nothing was verified.
std::uint32_t verified_end(const SegmentRead& read) noexcept {
  return read.verified.empty() ? 0 : read.verified.back().offset + 1;
}

struct SegmentReadahead::State {
  std::mutex mutex;
  std::condition_variable room;   // readers wait here for a segment to claim
  std::condition_variable ready;  // the scan waits here for its segment, or for stop
  std::shared_ptr<io::File> file;  // none once stopped
  std::uint64_t segment_size = 0;
  std::size_t depth = 0;
  std::vector<LogOffset> lids;
  std::vector<std::optional<SegmentRead>> done;  // by index into lids, until taken
  std::size_t claimed = 0;  // lids[0, claimed) are claimed by a reader or the scan
  std::size_t taken = 0;    // the index of the segment the scan takes next
  std::size_t reading = 0;  // readers inside a read
  bool stopping = false;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  std::map<LogOffset, std::uint32_t> checked;  // set before the readers start

  std::uint32_t checked_below(LogOffset lid) const {
    auto it = checked.find(lid);
    return it == checked.end() ? 0 : it->second;
  }

  std::unique_ptr<std::uint8_t[]> buffer() {
    if (spare.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[segment_size]);
    auto buf = std::move(spare.back());
    spare.pop_back();
    return buf;
  }

  // With depth 8 and taken 2, indexes up to 9 may be claimed; index 10 has to wait for the next
  // take.
  bool may_claim() const { return claimed < lids.size() && claimed < taken + depth; }

  static void reader(const std::shared_ptr<State>& st) {
    std::unique_lock lock(st->mutex);
    while (true) {
      st->room.wait(lock, [&] { return st->stopping || st->claimed >= st->lids.size() || st->may_claim(); });
      if (st->stopping || st->claimed >= st->lids.size()) return;
      const std::size_t i = st->claimed++;
      // Counted in the same locked stretch as the claim, so stop() cannot see zero readers while
      // this one is about to use the file.
      ++st->reading;
      std::unique_ptr<std::uint8_t[]> buf = st->buffer();
      std::shared_ptr<io::File> file = st->file;
      const LogOffset lid = st->lids[i];
      const std::uint32_t checked_below = st->checked_below(lid);
      lock.unlock();
      SegmentRead read = read_segment_whole(*file, lid, st->segment_size, std::move(buf), checked_below);
      // Dropped before reading goes down, so that when stop() sees zero no reader still holds the
      // file.
      file.reset();
      lock.lock();
      --st->reading;
      st->done[i] = std::move(read);
      st->ready.notify_one();
    }
  }
};

SegmentReadahead::SegmentReadahead(std::shared_ptr<io::File> file, std::uint64_t segment_size,
                                   std::vector<LogOffset> lids)
    : file_(std::move(file)), segment_size_(segment_size), state_(std::make_shared<State>()) {
  state_->file = file_;
  state_->segment_size = segment_size;
  // Segments of 512 KiB give a depth of 8; 64 KiB would give 64 and is held to 16, and 8 MiB gives
  // 0 and is raised to 1.
  state_->depth = std::clamp<std::size_t>(
      static_cast<std::size_t>(kBytesAhead / std::max<std::uint64_t>(1, segment_size)), kMinDepth, kMaxDepth);
  state_->done.resize(lids.size());
  // Every buffer the read ahead can have in use at once (the scan's included), made here on
  // the scan's thread (see the header).
  const std::size_t buffers = std::min(state_->depth + 1, lids.size());
  for (std::size_t i = 0; i < buffers; ++i) state_->spare.emplace_back(new std::uint8_t[segment_size]);
  state_->lids = std::move(lids);
}

SegmentReadahead::SegmentReadahead(SegmentReadahead&& other) noexcept
    : file_(std::move(other.file_)),
      segment_size_(other.segment_size_),
      state_(std::move(other.state_)),
      started_(other.started_) {}

SegmentReadahead& SegmentReadahead::operator=(SegmentReadahead&& other) noexcept {
  if (this != &other) {
    // Without this the old jobs would go on reading, as they keep the old State alive themselves.
    stop();
    file_ = std::move(other.file_);
    segment_size_ = other.segment_size_;
    state_ = std::move(other.state_);
    started_ = other.started_;
  }
  return *this;
}

SegmentReadahead::~SegmentReadahead() { stop(); }

void SegmentReadahead::start_readers() {
  started_ = true;
  const std::size_t readers = std::min(kReaders, state_->lids.size());
  for (std::size_t i = 0; i < readers; ++i) {
    // A pool that takes no job leaves every read to the scan.
    Result<ResultCell<Done>> job = spawn_job([st = state_] { State::reader(st); });
    if (!job.ok()) break;
  }
}

SegmentRead SegmentReadahead::read_here(LogOffset lid) {
  std::unique_ptr<std::uint8_t[]> buf;
  if (state_) {
    std::lock_guard lock(state_->mutex);
    buf = state_->buffer();  // the scan's recycled one, once stopped
  } else {
    buf.reset(new std::uint8_t[segment_size_]);
  }
  return read_segment_whole(*file_, lid, segment_size_, std::move(buf));
}

SegmentRead SegmentReadahead::take(LogOffset lid) {
  if (!state_) return read_here(lid);
  State& st = *state_;
  if (!started_) start_readers();
  std::unique_lock lock(st.mutex);
  if (st.stopping || st.taken >= st.lids.size() || st.lids[st.taken] != lid) {
    // stop() locks the same mutex, so it must be released first.
    lock.unlock();
    stop();
    return read_here(lid);
  }
  const std::size_t i = st.taken++;
  // claimed is never below i, because taking an unclaimed segment raises it too. Above i, a reader
  // has the segment and fills done[i], also when its read fails.
  if (st.claimed == i) {
    // No reader got to it yet: read it here rather than wait for one.
    st.claimed = i + 1;
    std::unique_ptr<std::uint8_t[]> buf = st.buffer();
    const std::uint32_t checked_below = st.checked_below(lid);
    st.room.notify_one();
    lock.unlock();
    return read_segment_whole(*file_, lid, segment_size_, std::move(buf), checked_below);
  }
  st.ready.wait(lock, [&] { return st.done[i].has_value(); });
  SegmentRead out = std::move(*st.done[i]);
  st.done[i].reset();
  st.room.notify_one();
  return out;
}

void SegmentReadahead::trust_checked(std::map<LogOffset, std::uint32_t> checked) {
  if (!state_ || started_) return;
  std::lock_guard lock(state_->mutex);
  state_->checked = std::move(checked);
}

void SegmentReadahead::recycle(std::unique_ptr<std::uint8_t[]> buf) {
  if (!buf || !state_) return;
  std::lock_guard lock(state_->mutex);
  // At most depth + 1 buffers are kept; a surplus one is freed when buf goes out of scope.
  if (state_->spare.size() <= state_->depth) state_->spare.push_back(std::move(buf));
}

void SegmentReadahead::stop() noexcept {
  if (!state_) return;
  State& st = *state_;
  std::unique_lock lock(st.mutex);
  st.stopping = true;
  st.room.notify_all();
  st.ready.wait(lock, [&] { return st.reading == 0; });
  // file_ keeps its own reference, so read_here() still works after this.
  st.file.reset();
  st.done.clear();
  st.spare.clear();
}

}  // namespace vorl
