#pragma once
// The engine's public face: an open database (`Db`) with its default tree, and the tree
// operations its callers use. Everything the relay needs of the engine is in this folder.
//
// Every operation is synchronous and runs on the calling thread; lost races inside the
// engine are retried there and never reach the caller. Keys and values are byte strings
// ordered bytewise (the shorter first on a common prefix). A write is visible to every
// later read at once; it is durable once the log has been flushed (every flush period, or
// when the last handle of the database is released).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "vorl/key_bound.h"
#include "vorl/result.h"
#include "vorl/shared_bytes.h"

namespace vorl {

class Config;
struct TreeShared;
struct DbShared;
namespace testing {
struct Internals;
}  // namespace testing

using Bytes = std::span<const std::uint8_t>;
using KeyValue = std::pair<SharedBytes, SharedBytes>;

// The outcome of a compare-and-swap whose expectation did not hold: the value found (none
// when the key is absent) and the proposed value handed back.
struct CasMismatch {
  std::optional<SharedBytes> current;
  std::optional<SharedBytes> proposed;
};
// Success (std::monostate) or the mismatch; engine failures travel as the Result's error.
using CasOutcome = std::variant<std::monostate, CasMismatch>;

class Tree;

// The ordered scan between two bounds, stepped from either end. Each step yields the next
// pair, none at the end, or an error.
//
// Not a snapshot: each step reads the tree as it is then, and a forward step that moves to
// the next leaf may also copy a few leaves after it, as they are at that step. While other
// threads write, a scan still guarantees:
//  - its keys come in strictly ascending order (next) or descending order (next_back), so
//    no key is returned twice;
//  - every key present in the range for the whole scan is returned, with its value;
//  - a key written or removed during the scan may or may not be returned (a returned
//    pair is one that was stored at some moment of the scan).
class RangeIter {
 public:
  RangeIter(RangeIter&&) noexcept;
  RangeIter& operator=(RangeIter&&) noexcept;
  ~RangeIter();

  Result<std::optional<KeyValue>> next();
  Result<std::optional<KeyValue>> next_back();

 private:
  friend class Tree;
  struct State;
  explicit RangeIter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A shared handle of one tree; copies address the same tree. Releasing the last handle
// flushes the log until a flush writes nothing.
class Tree {
 public:
  Tree(std::shared_ptr<TreeShared> shared) noexcept;  // NOLINT: built by the database

  // The value stored under `key`, or none.
  Result<std::optional<SharedBytes>> get(Bytes key) const;
  // Stores `value` under `key`; the previous value, or none.
  Result<std::optional<SharedBytes>> insert(Bytes key, Bytes value) const;
  // Removes `key`; the removed value, or none.
  Result<std::optional<SharedBytes>> remove(Bytes key) const;
  // Removes the pair with the smallest key strictly between `after` and `before` and yields
  // it, or none when there is no such key. Of concurrent calls, each pair goes to one.
  Result<std::optional<KeyValue>> take_first_between(Bytes after, Bytes before) const;
  // Replaces the value of `key` by `proposed` when the current value equals `expected`
  // (none meaning absent); a `proposed` of none removes the key.
  Result<CasOutcome> cas(Bytes key, std::optional<Bytes> expected, std::optional<Bytes> proposed) const;
  // The same with the new value given as the string the tree is to keep: it is shared, not
  // copied, so a large value is stored without a copy of its bytes.
  Result<CasOutcome> cas(Bytes key, std::optional<Bytes> expected, SharedBytes proposed) const;

  // The pair with the greatest key strictly below `key`, or none.
  Result<std::optional<KeyValue>> get_lt(Bytes key) const;
  // The pair with the smallest key strictly above `key`, or none.
  Result<std::optional<KeyValue>> first_after(Bytes key) const;
  // The keys that begin with `prefix`, in order.
  RangeIter prefix_range(Bytes prefix) const;
  // Between two bounds.
  RangeIter range(KeyBound lo, KeyBound hi) const;

  // A multi-line dump of the tree's nodes, level by level, for debugging and tests.
  std::string fmt() const;

 private:
  friend struct testing::Internals;
  std::shared_ptr<TreeShared> shared_;
};

// An open database; copies address the same database. The last released handle flushes
// the log, stops the flusher and closes (and unlocks) the log file.
class Db {
 public:
  Db(std::shared_ptr<DbShared> shared) noexcept;  // NOLINT: built by config_open

  const Tree& default_tree() const noexcept;

  // Makes every write made so far durable. Yields the bytes it wrote (0: none was pending).
  Result<std::uint64_t> flush() const;

 private:
  friend struct testing::Internals;
  std::shared_ptr<DbShared> shared_;
};

// Opens (creating when missing) the database that `config` describes, recovering it from
// its newest snapshot and log. The caller keeps its own reference to the configuration.
Result<Db> config_open(const Config& config);

}  // namespace vorl
