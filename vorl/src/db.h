#pragma once
// The open database behind vorl::Db: its engine context, the default tree and the trees
// by name ("tenants"), and the open itself.
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "context.h"
#include "platform/file.h"
#include "vorl/config.h"
#include "vorl/db.h"
#include "vorl/result.h"
#include "vorl/shared_bytes.h"

namespace vorl {

// The name of the default tree, the key of its root in the META page.
inline constexpr std::string_view kDefaultTreeName = "__vorl__default";

struct SharedBytesHash {
  std::size_t operator()(const SharedBytes& b) const noexcept;
};

// The open trees by name; holds the default tree too.
struct Tenants {
  std::shared_mutex lock;
  std::unordered_map<SharedBytes, Tree, SharedBytesHash> trees;  // guarded by lock
};

struct DbShared {
  EngineContext context;
  Tree default_tree;
  std::shared_ptr<Tenants> tenants;

  DbShared(EngineContext context, Tree default_tree, std::shared_ptr<Tenants> tenants);
  // Releases the context, then the default tree, then the tenants.
  ~DbShared();
};

// config_open over the given file system (tests swap in one that forgets unsynced data).
Result<Db> open_db(const Config& config, io::FileSystem& fs);

}  // namespace vorl
