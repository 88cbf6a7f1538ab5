// A temporary, in-memory implementation of the engine's public face (vorl/db.h): one
// ordered map behind a mutex, with the directory lock of a real open. It lets the relay run
// end to end until the trees and the page cache land, and is removed then. Nothing is
// durable.
// g++ 12 reports a false maybe-uninitialized inside std::variant's move of CasOutcome
// under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/config.h"
#include "platform/file.h"
#include "vorl/config.h"
#include "vorl/db.h"

namespace vorl {

namespace {
struct BytesLess {
  using is_transparent = void;
  bool operator()(const SharedBytes& a, const SharedBytes& b) const noexcept { return a < b; }
};
using Map = std::map<SharedBytes, SharedBytes, BytesLess>;
}  // namespace

struct TreeShared {
  std::shared_mutex mutex;
  Map map;
};

struct DbShared {
  std::shared_ptr<io::File> lock_file;
  Tree default_tree;
};

struct RangeIter::State {
  std::shared_ptr<TreeShared> tree;
  KeyBound lo;
  KeyBound hi;
};

RangeIter::RangeIter(std::unique_ptr<State> state) : state_(std::move(state)) {}
RangeIter::RangeIter(RangeIter&&) noexcept = default;
RangeIter& RangeIter::operator=(RangeIter&&) noexcept = default;
RangeIter::~RangeIter() = default;

namespace {
bool above_lo(const KeyBound& lo, const SharedBytes& key) {
  switch (lo.kind) {
    case KeyBound::Kind::Included: return !(key < lo.key);
    case KeyBound::Kind::Excluded: return lo.key < key;
    case KeyBound::Kind::Unbounded: return true;
  }
  return true;
}
bool below_hi(const KeyBound& hi, const SharedBytes& key) {
  switch (hi.kind) {
    case KeyBound::Kind::Included: return !(hi.key < key);
    case KeyBound::Kind::Excluded: return key < hi.key;
    case KeyBound::Kind::Unbounded: return true;
  }
  return true;
}
}  // namespace

Result<std::optional<KeyValue>> RangeIter::next() {
  std::shared_lock lock(state_->tree->mutex);
  const Map& map = state_->tree->map;
  auto it = state_->lo.kind == KeyBound::Kind::Unbounded ? map.begin()
            : state_->lo.kind == KeyBound::Kind::Included ? map.lower_bound(state_->lo.key)
                                                          : map.upper_bound(state_->lo.key);
  if (it == map.end() || !below_hi(state_->hi, it->first)) return std::optional<KeyValue>();
  state_->lo = KeyBound{KeyBound::Kind::Excluded, it->first};
  return std::optional<KeyValue>(KeyValue{it->first, it->second});
}

Result<std::optional<KeyValue>> RangeIter::next_back() {
  std::shared_lock lock(state_->tree->mutex);
  const Map& map = state_->tree->map;
  auto it = state_->hi.kind == KeyBound::Kind::Unbounded ? map.end()
            : state_->hi.kind == KeyBound::Kind::Included ? map.upper_bound(state_->hi.key)
                                                          : map.lower_bound(state_->hi.key);
  if (it == map.begin()) return std::optional<KeyValue>();
  --it;
  if (!above_lo(state_->lo, it->first)) return std::optional<KeyValue>();
  state_->hi = KeyBound{KeyBound::Kind::Excluded, it->first};
  return std::optional<KeyValue>(KeyValue{it->first, it->second});
}

Tree::Tree(std::shared_ptr<TreeShared> shared) noexcept : shared_(std::move(shared)) {}

Result<std::optional<SharedBytes>> Tree::get(Bytes key) const {
  std::shared_lock lock(shared_->mutex);
  auto it = shared_->map.find(SharedBytes(key));
  if (it == shared_->map.end()) return std::optional<SharedBytes>();
  return std::optional<SharedBytes>(it->second);
}

Result<std::optional<SharedBytes>> Tree::insert(Bytes key, Bytes value) const {
  std::unique_lock lock(shared_->mutex);
  auto [it, fresh] = shared_->map.try_emplace(SharedBytes(key), SharedBytes(value));
  if (fresh) return std::optional<SharedBytes>();
  std::optional<SharedBytes> previous(std::move(it->second));
  it->second = SharedBytes(value);
  return previous;
}

Result<std::optional<SharedBytes>> Tree::remove(Bytes key) const {
  std::unique_lock lock(shared_->mutex);
  auto it = shared_->map.find(SharedBytes(key));
  if (it == shared_->map.end()) return std::optional<SharedBytes>();
  std::optional<SharedBytes> previous(std::move(it->second));
  shared_->map.erase(it);
  return previous;
}

Result<CasOutcome> Tree::cas(Bytes key, std::optional<Bytes> expected, std::optional<Bytes> proposed) const {
  std::unique_lock lock(shared_->mutex);
  SharedBytes k(key);
  auto it = shared_->map.find(k);
  std::optional<SharedBytes> current;
  if (it != shared_->map.end()) current = it->second;
  bool holds = current.has_value() == expected.has_value() &&
               (!current || compare_bytes(current->bytes(), *expected) == std::strong_ordering::equal);
  if (!holds) {
    std::optional<SharedBytes> back;
    if (proposed) back = SharedBytes(*proposed);
    return CasOutcome(CasMismatch{std::move(current), std::move(back)});
  }
  if (proposed) {
    shared_->map.insert_or_assign(std::move(k), SharedBytes(*proposed));
  } else if (it != shared_->map.end()) {
    shared_->map.erase(it);
  }
  return CasOutcome(std::monostate{});
}

RangeIter Tree::range(KeyBound lo, KeyBound hi) const {
  return RangeIter(std::make_unique<RangeIter::State>(RangeIter::State{shared_, std::move(lo), std::move(hi)}));
}

RangeIter Tree::prefix_range(Bytes prefix) const {
  std::vector<std::uint8_t> successor(prefix.begin(), prefix.end());
  while (!successor.empty() && successor.back() == 0xFF) successor.pop_back();
  KeyBound hi = KeyBound::unbounded();
  if (!successor.empty()) {
    ++successor.back();
    hi = KeyBound::excluded(successor);
  }
  return range(KeyBound::included(prefix), std::move(hi));
}

Result<std::optional<KeyValue>> Tree::get_lt(Bytes key) const {
  return range(KeyBound::included(Bytes{}), KeyBound::excluded(key)).next_back();
}

Result<std::optional<KeyValue>> Tree::first_after(Bytes key) const {
  return range(KeyBound::excluded(key), KeyBound::unbounded()).next();
}

std::string Tree::fmt() const { return "in-memory stand-in tree\n"; }

Db::Db(std::shared_ptr<DbShared> shared) noexcept : shared_(std::move(shared)) {}

const Tree& Db::default_tree() const noexcept { return shared_->default_tree; }

Result<Db> config_open(const Config& config) {
  VORL_TRY(validate_config(*config));
  std::filesystem::path dir = database_dir(*config);
  io::FileSystem& fs = io::real_fs();
  VORL_TRY(fs.create_dir_all(dir / "blobs"));
  VORL_TRY(check_settings_file(*config, fs));
  io::OpenOptions options;
  options.write = true;
  options.create = true;
  options.create_new = config->create_new;
  VORL_TRY_ASSIGN(std::shared_ptr<io::File> file, fs.open(dir / "db", options));
  auto locked = file->try_lock_exclusive();
  if (!locked.ok()) {
    return DbError::io(IoError::custom(IoErrorKind::Other, "could not acquire lock on \"" + (dir / "db").string() + "\""));
  }
  auto shared = std::make_shared<DbShared>(DbShared{std::move(file), Tree(std::make_shared<TreeShared>())});
  return Db(std::move(shared));
}

}  // namespace vorl
