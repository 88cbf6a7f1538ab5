// A temporary open of the engine's public face (vorl/db.h): the real trees over the
// in-memory page store, with the directory lock of a real open. It lets the relay run end
// to end until the page cache lands, and is removed then. Nothing is durable.
#include <memory>

#include "base/config.h"
#include "db.h"
#include "mem_pages.h"
#include "platform/file.h"
#include "tree.h"
#include "vorl/config.h"
#include "vorl/db.h"

namespace vorl {

DbShared::DbShared(EngineContext context_, Tree default_tree_, std::shared_ptr<Tenants> tenants_)
    : context(std::move(context_)), default_tree(std::move(default_tree_)), tenants(std::move(tenants_)) {}

DbShared::~DbShared() = default;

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
  auto pages = std::make_shared<MemPages>();
  VORL_TRY_ASSIGN(PageId root, create_tree_root(*pages, SharedBytes(kDefaultTreeName).bytes()));
  // The context carries the locked log file; the trees reach their pages through `pages`.
  EngineContext context{RunningConfig{config, std::move(file)}, nullptr, nullptr};
  Tree tree = open_tree_over(SharedBytes(kDefaultTreeName), context, std::move(pages), root);
  auto shared = std::make_shared<DbShared>(std::move(context), std::move(tree), std::make_shared<Tenants>());
  return Db(std::move(shared));
}

}  // namespace vorl
