/*
 * Simulates a file system in memory by keeping current and durable state side by side: a file has
 * its live bytes, its bytes at the last sync and the ordered changes between them, and a directory
 * has two entry maps. Operations take the one mutex in State, ask `injected` for a planned error,
 * and only then look up and change nodes. Syncs copy live state over durable state, and a crash
 * goes the other way, optionally replaying some of the recorded changes. A crash also raises the
 * generation; a handle remembers the one it was opened in and fails once they differ.
 */
#include "testing/fault_fs.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace vorl::io {

namespace {

using Components = std::vector<std::string>;

// "/a/./b/../c", "a/c" and "/a/c/" all name {"a", "c"}; ".." stops at the root.
Components components_of(const std::filesystem::path& path) {
  Components out;
  for (const auto& part : path.lexically_normal()) {
    std::string s = part.string();
    // A leading slash, a trailing slash and a lone "." come out of the iteration as parts that
    // name nothing.
    if (s.empty() || s == "/" || s == ".") continue;
    // Normalizing has already resolved the inner "..", so those left lead a relative path: "../a"
    // gives {"a"}.
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

DbError os_error(int code) { return DbError::io(IoError::os(code)); }

// One change to a file since its last sync, kept so that a crash can replay a prefix.
struct Change {
  bool is_write;
  std::uint64_t offset;  // the write's offset, or the new length of a set_len
  std::vector<std::uint8_t> bytes;
};

// A write past the end fills the gap with zeros, as a hole in a real file reads: two bytes at
// offset 5 of a three-byte file give seven bytes, with bytes 3 and 4 zero.
void apply_write(std::vector<std::uint8_t>& data, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Nodes are shared: an open handle keeps a file's node alive after its name is removed, and the
// live and durable maps can point to the same node under different names.
struct Node {
  explicit Node(bool dir) : is_dir(dir) {}
  bool is_dir;
  // A file:
  std::vector<std::uint8_t> data;     // what reads see
  std::vector<std::uint8_t> durable;  // as of the last sync
  std::vector<Change> unsynced;       // since the last sync, in order
  // Used for comparison only and never dereferenced.
  const void* lock_holder = nullptr;  // the handle holding the exclusive lock
  // A directory:
  std::map<std::string, std::shared_ptr<Node>> entries;
  std::map<std::string, std::shared_ptr<Node>> durable_entries;
};

// A planned error. Without `only` it matches on any path; with `once` it is removed when it fires.
struct Fault {
  FaultFs::Op op;
  int error;
  std::optional<Components> only;
  bool once;
};

}  // namespace

struct FaultFs::State {
  mutable std::mutex mu;
  std::shared_ptr<Node> root = std::make_shared<Node>(true);
  std::uint64_t generation = 0;  // bumped by every crash; older handles are dead
  std::uint64_t op_count = 0;
  std::optional<std::uint64_t> fail_from;  // counted operations numbered from here fail
  int fail_from_error = EIO;
  std::vector<Fault> faults;
  // hold_next_segment: the file, its segment size, and once chosen the held segment.
  struct Hold {
    Components path;
    std::uint64_t segment_size;
    std::optional<std::uint64_t> segment;
  };
  std::optional<Hold> hold;
  std::condition_variable held_cv;  // a crash or release_held ended the hold

  // Whether a write of `len` bytes at `offset` to `path` must wait. Caller holds mu.
  bool must_hold(const Components& path, std::uint64_t offset, std::uint64_t len) {
    if (!hold || hold->path != path || len == 0) return false;
    const std::uint64_t s = hold->segment_size;
    if (!hold->segment) {
      if (offset % s != 0) return false;
      hold->segment = offset;
    }
    return offset / s <= *hold->segment / s && *hold->segment / s <= (offset + len - 1) / s;
  }

  static bool counted(Op op) {
    switch (op) {
      case Op::Open:
      case Op::Write:
      case Op::Sync:
      case Op::SetLen:
      case Op::Rename:
      case Op::Remove:
      case Op::CreateDir:
      case Op::SyncDir: return true;
      default: return false;
    }
  }

  // Counts the operation and returns the injected error it must fail with, or 0.
  // Caller holds mu.
  int injected(Op op, const Components& path) {
    if (counted(op)) {
      // The number is used up even when the operation fails, so op_count covers attempts. The
      // check against fail_from comes before the list, so a dead disk does not consume a one-time
      // fault.
      std::uint64_t number = op_count++;
      if (fail_from && number >= *fail_from) return fail_from_error;
    }
    // The earliest added match wins. Its error is copied out first, because erasing destroys the
    // entry.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op || (it->only && *it->only != path)) continue;
      int error = it->error;
      if (it->once) faults.erase(it);
      return error;
    }
    return 0;
  }

  struct Lookup {
    std::shared_ptr<Node> parent;  // null when a parent component is missing or not a dir
    std::shared_ptr<Node> node;    // null when the last component is missing
    int error = 0;                 // ENOENT / ENOTDIR when the parent cannot be reached
  };

  // Caller holds mu. The root itself has no parent.
  Lookup lookup(const Components& path) const {
    Lookup out;
    std::shared_ptr<Node> dir = root;
    if (path.empty()) {
      out.node = root;
      return out;
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = dir->entries.find(path[i]);
      if (it == dir->entries.end()) {
        out.error = ENOENT;
        return out;
      }
      if (!it->second->is_dir) {
        out.error = ENOTDIR;
        return out;
      }
      dir = it->second;
    }
    out.parent = dir;
    auto it = dir->entries.find(path.back());
    if (it != dir->entries.end()) out.node = it->second;
    return out;
  }

  // The node at `path`, which must exist and be a directory (`dir`) or a file; else the
  // errno Linux gives. Caller holds mu.
  std::pair<std::shared_ptr<Node>, int> existing(const Components& path, bool dir) const {
    Lookup found = lookup(path);
    if (found.error != 0) return {nullptr, found.error};
    if (!found.node) return {nullptr, ENOENT};
    if (found.node->is_dir != dir) return {nullptr, dir ? ENOTDIR : EISDIR};
    return {found.node, 0};
  }

  void crash_node(Node& node, Tear tear, std::size_t keep, std::set<const Node*>& seen) {
    // A node can be reached twice: a rename synced only in the target directory leaves it in both
    // durable maps. Directories moved that way can even form a loop, which this check ends.
    if (!seen.insert(&node).second) return;
    if (node.is_dir) {
      // The durable names are restored first, so the walk below follows what survived and not what
      // was live.
      node.entries = node.durable_entries;
      for (auto& [name, child] : node.entries) crash_node(*child, tear, keep, seen);
      return;
    }
    node.lock_holder = nullptr;
    auto last_write = std::find_if(node.unsynced.rbegin(), node.unsynced.rend(), [](const Change& c) { return c.is_write; });
    if (tear == Tear::None || last_write == node.unsynced.rend()) {
      node.data = node.durable;
    } else {
      std::vector<std::uint8_t> data = node.durable;
      // The base of a reverse iterator lies one past its element, so this steps back to the last
      // write itself. The loop then replays what came before it, and any set_len after it is left
      // out.
      auto end = std::prev(last_write.base());
      for (auto it = node.unsynced.begin(); it != end; ++it) {
        if (it->is_write) {
          apply_write(data, it->offset, it->bytes);
        } else {
          data.resize(it->offset);
        }
      }
      std::size_t n = std::min(keep, end->bytes.size());
      // kTearHalf is the largest size, so the clamp above turns it into the full length and this
      // line has to override it. For a five-byte write, keep = 3 leaves 3 bytes, keep = 100 leaves
      // 5 and the default leaves 2.
      if (keep == kTearHalf) n = end->bytes.size() / 2;
      apply_write(data, end->offset, std::span(end->bytes).first(n));
      node.data = std::move(data);
    }
    // What survived is now the content on disk, so a second crash starts from it.
    node.durable = node.data;
    node.unsynced.clear();
  }

  // crash_keeping_any for one node and everything below it.
  void crash_node_keeping_any(Node& node, std::mt19937_64& rng, std::set<const Node*>& seen) {
    if (!seen.insert(&node).second) return;
    if (node.is_dir) {
      node.entries = node.durable_entries;
      for (auto& [name, child] : node.entries) crash_node_keeping_any(*child, rng, seen);
      return;
    }
    node.lock_holder = nullptr;
    std::vector<std::uint8_t> data = node.durable;
    // Changes are replayed in their original order, so where kept pieces overlap the later write
    // wins.
    for (const Change& c : node.unsynced) {
      if (!c.is_write) {
        if (rng() % 2) data.resize(c.offset);
        continue;
      }
      std::uint64_t at = c.offset;
      const std::uint64_t end = c.offset + c.bytes.size();
      while (at < end) {
        // Pieces end at multiples of kPieceLen in the file, not in the write. A write of 5000
        // bytes at 4000 splits into 4000 to 4096, 4096 to 8192 and 8192 to 9000, and each is kept
        // or lost on its own.
        const std::uint64_t piece_end = std::min(end, (at / kPieceLen + 1) * kPieceLen);
        if (rng() % 2) {
          apply_write(data, at, std::span(c.bytes).subspan(at - c.offset, piece_end - at));
        }
        at = piece_end;
      }
    }
    node.data = std::move(data);
    node.durable = node.data;
    node.unsynced.clear();
  }

  // Follows the live entries, so names not yet synced into their directory become durable as well.
  void persist_node(Node& node) {
    if (node.is_dir) {
      node.durable_entries = node.entries;
      for (auto& [name, child] : node.entries) persist_node(*child);
      return;
    }
    node.durable = node.data;
    node.unsynced.clear();
  }
};

namespace {

class FaultFile final : public File {
 public:
  // `open` constructs this while holding mu, so no crash can fall between the lookup of the node
  // and the reading of the generation.
  FaultFile(std::shared_ptr<FaultFs::State> state, std::shared_ptr<Node> node, Components path, bool read, bool write)
      : state_(std::move(state)),
        node_(std::move(node)),
        path_(std::move(path)),
        generation_(state_->generation),
        read_(read),
        write_(write) {}

  ~FaultFile() override {
    std::lock_guard lock(state_->mu);
    // Only the holder clears the lock, so closing another handle to the same file leaves it in
    // place.
    if (generation_ == state_->generation && node_->lock_holder == this) node_->lock_holder = nullptr;
  }
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    std::lock_guard lock(state_->mu);
    if (int e = check(FaultFs::Op::Read, read_ ? 0 : EBADF)) return os_error(e);
    const auto& data = node_->data;
    // Reading at or past the end gives zero bytes. It also keeps the subtraction below from
    // wrapping.
    if (offset >= data.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buf.size(), data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

  Result<void> write_all_at(std::span<const std::uint8_t> buf, std::uint64_t offset) override {
    std::unique_lock lock(state_->mu);
    // Waiting releases mu, so another thread can crash the file system or end the hold. The
    // generation is tested first, so that a dead handle never picks the segment of a newer hold.
    state_->held_cv.wait(lock, [&] {
      return generation_ != state_->generation || !state_->must_hold(path_, offset, buf.size());
    });
    // Checked after the wait, so a write that was stalled during a crash fails with EIO and leaves
    // the restored content alone.
    if (int e = check(FaultFs::Op::Write, write_ ? 0 : EBADF)) return os_error(e);
    apply_write(node_->data, offset, buf);
    // The live bytes and the change list have to move together, because a crash rebuilds the file
    // from `durable` and this list alone.
    node_->unsynced.push_back(Change{true, offset, std::vector<std::uint8_t>(buf.begin(), buf.end())});
    return {};
  }

  Result<void> sync_data() override { return sync(); }
  Result<void> sync_all() override { return sync(); }

  Result<void> set_len(std::uint64_t len) override {
    std::lock_guard lock(state_->mu);
    // A handle without write access gets EINVAL here, as ftruncate gives, and not the EBADF of a
    // write.
    if (int e = check(FaultFs::Op::SetLen, write_ ? 0 : EINVAL)) return os_error(e);
    node_->data.resize(len);
    node_->unsynced.push_back(Change{false, len, {}});
    return {};
  }

  Result<std::uint64_t> len() override {
    std::lock_guard lock(state_->mu);
    if (int e = check(FaultFs::Op::Len, 0)) return os_error(e);
    return static_cast<std::uint64_t>(node_->data.size());
  }

  Result<void> try_lock_exclusive() override {
    std::lock_guard lock(state_->mu);
    if (int e = check(FaultFs::Op::Lock, 0)) return os_error(e);
    // Locking again through the same handle succeeds; a second handle is refused at once instead
    // of waiting.
    if (node_->lock_holder != nullptr && node_->lock_holder != this) return os_error(EWOULDBLOCK);
    node_->lock_holder = this;
    return {};
  }

 private:
  // Works on the shared node, so it also makes durable what other handles wrote to the same file.
  Result<void> sync() {
    std::lock_guard lock(state_->mu);
    if (int e = check(FaultFs::Op::Sync, 0)) return os_error(e);
    node_->durable = node_->data;
    node_->unsynced.clear();
    return {};
  }

  // The error this operation fails with, or 0. Caller holds mu. A dead handle fails
  // first, then an injected fault, then the operation's own error (`own`).
  int check(FaultFs::Op op, int own) {
    // A dead handle returns before `injected` runs, so it neither counts an operation nor uses up
    // a fault meant for the reopened database.
    if (generation_ != state_->generation) return EIO;
    if (int e = state_->injected(op, path_)) return e;
    return own;
  }

  // Must stay declared before generation_, whose initializer reads through it.
  std::shared_ptr<FaultFs::State> state_;
  std::shared_ptr<Node> node_;
  // The path as opened. A later rename does not update it, so faults and holds keep matching the
  // old name for this handle.
  Components path_;
  std::uint64_t generation_;
  bool read_;
  bool write_;
};

}  // namespace

FaultFs::FaultFs() : state_(std::make_shared<State>()) {}
FaultFs::~FaultFs() = default;

void FaultFs::crash(Tear tear, std::size_t keep) {
  {
    std::lock_guard lock(state_->mu);
    // Raised under the same lock that restores the nodes, so no old handle can write into the
    // restored state. op_count is not reset.
    ++state_->generation;
    std::set<const Node*> seen;
    state_->crash_node(*state_->root, tear, keep, seen);
    state_->faults.clear();
    state_->fail_from.reset();
    state_->hold.reset();
  }
  state_->held_cv.notify_all();
}

void FaultFs::crash_keeping_any(std::uint64_t seed) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    // Nodes are visited in name order, so the same seed on the same state gives the same outcome.
    std::mt19937_64 rng(seed);
    std::set<const Node*> seen;
    state_->crash_node_keeping_any(*state_->root, rng, seen);
    state_->faults.clear();
    state_->fail_from.reset();
    state_->hold.reset();
  }
  state_->held_cv.notify_all();
}

void FaultFs::hold_next_segment(const std::filesystem::path& path, std::uint64_t segment_size) {
  std::lock_guard lock(state_->mu);
  // The path is only compared when a write arrives, so the file need not exist yet. An earlier
  // hold is replaced.
  state_->hold = State::Hold{components_of(path), segment_size, std::nullopt};
}

void FaultFs::release_held() {
  {
    std::lock_guard lock(state_->mu);
    state_->hold.reset();
  }
  state_->held_cv.notify_all();
}

std::optional<std::uint64_t> FaultFs::held_segment() const {
  std::lock_guard lock(state_->mu);
  // Empty both when there is no hold and when the hold has not met its first aligned write.
  return state_->hold ? state_->hold->segment : std::nullopt;
}

void FaultFs::persist_all() {
  std::lock_guard lock(state_->mu);
  state_->persist_node(*state_->root);
}

void FaultFs::fail_next(Op op, int error, std::optional<std::filesystem::path> only) {
  std::lock_guard lock(state_->mu);
  // Faults queue up: two calls for the same operation fail the next two that match.
  state_->faults.push_back(Fault{op, error, only ? std::optional(components_of(*only)) : std::nullopt, true});
}

void FaultFs::fail_always(Op op, int error, std::optional<std::filesystem::path> only) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(Fault{op, error, only ? std::optional(components_of(*only)) : std::nullopt, false});
}

void FaultFs::fail_after(std::uint64_t n, int error) {
  std::lock_guard lock(state_->mu);
  // Counted from now: with op_count at 7 and n = 2, operations 7 and 8 run and number 9 is the
  // first to fail.
  state_->fail_from = state_->op_count + n;
  state_->fail_from_error = error;
}

// Leaves op_count and a hold as they are.
void FaultFs::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  state_->fail_from.reset();
}

std::uint64_t FaultFs::op_count() const {
  std::lock_guard lock(state_->mu);
  return state_->op_count;
}

Result<std::shared_ptr<File>> FaultFs::open(const std::filesystem::path& path, const OpenOptions& options) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::Open, parts)) return os_error(e);
  auto found = state_->lookup(parts);
  if (found.error != 0) return os_error(found.error);
  std::shared_ptr<Node> node = found.node;
  if (node) {
    if (options.create_new) return os_error(EEXIST);
    if (node->is_dir) return os_error(EISDIR);
    if (options.truncate && !node->data.empty()) {
      // Recorded as a set_len to 0, so a crash before the next sync can bring the old content
      // back.
      node->data.clear();
      node->unsynced.push_back(Change{false, 0, {}});
    }
  } else {
    if (!options.create && !options.create_new) return os_error(ENOENT);
    if (!found.parent) return os_error(EISDIR);  // the root itself
    node = std::make_shared<Node>(false);
    found.parent->entries.emplace(parts.back(), node);
  }
  return std::shared_ptr<File>(std::make_shared<FaultFile>(state_, node, std::move(parts), options.read, options.write));
}

Result<std::vector<std::uint8_t>> FaultFs::read_file(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::ReadFile, parts)) return os_error(e);
  auto [node, error] = state_->existing(parts, false);
  if (error != 0) return os_error(error);
  return node->data;
}

Result<void> FaultFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  Components src = components_of(from);
  Components dst = components_of(to);
  std::lock_guard lock(state_->mu);
  // Faults are matched against the source path, not the target.
  if (int e = state_->injected(Op::Rename, src)) return os_error(e);
  auto a = state_->lookup(src);
  if (a.error != 0) return os_error(a.error);
  if (!a.node) return os_error(ENOENT);
  auto b = state_->lookup(dst);
  if (b.error != 0) return os_error(b.error);
  if (!a.parent || !b.parent) return os_error(EBUSY);  // the root
  // Both names already lead to the same node, so nothing is to be done. This also keeps a rename
  // onto itself from reaching the test below.
  if (a.node == b.node) return {};
  if (a.node->is_dir) {
    // True when the source path is a prefix of the target, such as /a to /a/b, which would cut the
    // directory off from the root.
    if (std::mismatch(src.begin(), src.end(), dst.begin(), dst.end()).first == src.end()) return os_error(EINVAL);
    if (b.node && !b.node->is_dir) return os_error(ENOTDIR);
    if (b.node && !b.node->entries.empty()) return os_error(ENOTEMPTY);
  } else if (b.node && b.node->is_dir) {
    return os_error(EISDIR);
  }
  std::shared_ptr<Node> node = a.node;
  a.parent->entries.erase(src.back());
  // Replaces an existing target. The two directories are made durable separately: if only the
  // source is synced before a crash, the file is gone under both names.
  b.parent->entries[dst.back()] = std::move(node);
  return {};
}

Result<void> FaultFs::remove_file(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::Remove, parts)) return os_error(e);
  auto [node, error] = state_->existing(parts, false);
  if (error != 0) return os_error(error);
  // `existing` does not return the parent, so it is looked up again. The lock is still held, and a
  // file always has a parent, so the pointer is not null.
  state_->lookup(parts).parent->entries.erase(parts.back());
  return {};
}

Result<void> FaultFs::create_dir_all(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::CreateDir, parts)) return os_error(e);
  std::shared_ptr<Node> dir = state_->root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto [it, made] = dir->entries.try_emplace(parts[i], nullptr);
    if (made) {
      it->second = std::make_shared<Node>(true);
    } else if (!it->second->is_dir) {
      // With a file at /a, creating /a gives EEXIST and creating /a/b gives ENOTDIR. A newly made
      // directory is empty, so a file can only be met before the first one is made, and a failure
      // leaves nothing behind.
      return os_error(i + 1 == parts.size() ? EEXIST : ENOTDIR);
    }
    dir = it->second;
  }
  return {};
}

Result<bool> FaultFs::exists(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::Exists, parts)) return os_error(e);
  // A missing or non-directory parent gives false, not an error.
  return state_->lookup(parts).node != nullptr;
}

Result<std::vector<std::string>> FaultFs::list_dir(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::ListDir, parts)) return os_error(e);
  auto [node, error] = state_->existing(parts, true);
  if (error != 0) return os_error(error);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, child] : node->entries) names.push_back(name);
  return names;
}

Result<void> FaultFs::sync_dir(const std::filesystem::path& path) {
  Components parts = components_of(path);
  std::lock_guard lock(state_->mu);
  if (int e = state_->injected(Op::SyncDir, parts)) return os_error(e);
  auto [node, error] = state_->existing(parts, true);
  if (error != 0) return os_error(error);
  // Covers the names in this directory only. The contents of its files and its own name in its
  // parent need their own syncs.
  node->durable_entries = node->entries;
  return {};
}

}  // namespace vorl::io
