#pragma once
// A fresh tree over the real page cache in a temporary directory (removed afterwards).
#include <filesystem>
#include <memory>

#include "context.h"
#include "pagecache/page_cache.h"
#include "testing/mem_tree.h"
#include "testing/temp_dir.h"
#include "tree.h"
#include "vorl/fatal.h"

namespace vorl::testing {

// Small segments and a small cache, so that trees of a few thousand keys page out, read
// back and clean segments.
inline TestTree new_paged_tree(std::uint64_t segment_size = 64 * 1024, std::uint64_t cache_capacity = 256 * 1024) {
  auto dir = std::make_shared<TempDir>();
  Config config;
  config->path = dir->path();
  config->segment_size = segment_size;
  config->cache_capacity = cache_capacity;
  config->flush_every_ms = std::nullopt;
  io::FileSystem& fs = io::real_fs();
  if (!fs.create_dir_all(dir->path() / "blobs").ok()) fatal("cannot make the blob directory");
  io::OpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  auto file = fs.open(dir->path() / "db", options);
  if (!file.ok()) fatal("cannot open the log file: " + file.error().display());
  RunningConfig running{config, file.value()};
  auto pc = pagecache_start(running, fs);
  if (!pc.ok()) fatal("cannot start the page cache: " + pc.error().display());
  std::shared_ptr<PageCache> cache = pc.value();
  Result<PageId> root = create_tree_root(*cache, SharedBytes("test").bytes());
  if (!root.ok()) fatal("cannot create a test tree: " + root.error().display());
  EngineContext context{running, nullptr, cache};
  Tree tree = open_tree(SharedBytes("test"), context, root.value());
  return TestTree{std::move(dir), nullptr, cache, std::move(tree)};
}

// Most tree tests run on the in-memory page store and on the real page cache.
enum class Backend { Memory, PageCache };
inline constexpr Backend kBackends[] = {Backend::Memory, Backend::PageCache};

inline TestTree make_tree(Backend backend) {
  return backend == Backend::Memory ? new_mem_tree() : new_paged_tree();
}

inline const char* backend_name(Backend backend) { return backend == Backend::Memory ? "memory" : "page cache"; }

}  // namespace vorl::testing
