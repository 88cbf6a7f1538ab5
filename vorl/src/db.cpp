// Opening a database: validate the configuration, prepare the directory and the settings
// file, open and lock the log file, start the page cache (recovery) and the flusher, and
// open the default tree and every tree the META page names.
#include "db.h"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "base/config.h"
#include "base/meta.h"
#include "base/metrics.h"
#include "flusher.h"
#include "pagecache/blob_io.h"
#include "pagecache/logger.h"
#include "platform/debug_text.h"
#include "platform/fatal_texts.h"
#include "tree.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kContextTarget = "vorl::context";
constexpr const char* kFlusherThreadName = "log flusher";
inline constexpr std::string_view kLogFileName = "db";

// Makes `blobs` and every missing directory above it, one level at a time, and syncs the
// directories that got a new entry: the existing one above the first made, and each one
// made but the last (which is empty). The directories made must survive a power loss, or
// the next open starts afresh beside a log that is durable but no longer reachable.
// Ancestors that existed and got nothing new are left alone: one may be traversable but
// not readable (mode 0711), and syncing needs to open it.
Result<void> make_directories(io::FileSystem& fs, const std::filesystem::path& blobs, bool temporary) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(blobs, ec);
  if (ec) return DbError::io(IoError::os(ec.value()));
  std::vector<std::filesystem::path> made;  // deepest first
  for (std::filesystem::path at = target; at.has_relative_path(); at = at.parent_path()) {
    Result<bool> exists = fs.exists(at);
    if (exists.ok() && *exists) break;
    made.push_back(at);
    // Whatever it is that cannot be asked about, making it reports why.
    if (!exists.ok()) break;
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) VORL_TRY(fs.create_dir_all(*it));
  if (temporary || made.empty()) return {};
  VORL_TRY(fs.sync_dir(made.back().parent_path()));
  for (std::size_t i = made.size(); i-- > 1;) VORL_TRY(fs.sync_dir(made[i]));
  return {};
}

// Steps that make the directory, "blobs", "conf" and the locked log file: everything an
// open needs before recovery.
Result<RunningConfig> open_files(const Config& config, io::FileSystem& fs) {
  const std::filesystem::path dir = database_dir(*config);
  const std::filesystem::path blobs = dir / kBlobsDirName;
  Result<bool> blobs_exist = fs.exists(blobs);
  if (!blobs_exist.ok() || !*blobs_exist) VORL_TRY(make_directories(fs, blobs, config->temporary));
  VORL_TRY(check_settings_file(*config, fs));

  const std::filesystem::path path = dir / kLogFileName;
  Result<bool> log_existed = fs.exists(path);
  io::OpenOptions options;
  options.read = true;
  options.write = true;
  options.create = true;
  options.create_new = config->create_new;
  VORL_TRY_ASSIGN(std::shared_ptr<io::File> file, fs.open(path, options));
  Result<void> locked = file->try_lock_exclusive();
  if (!locked.ok()) {
    const auto* io = locked.error().get_if<DbError::Io>();
    const std::string os = io != nullptr ? io->error.debug() : locked.error().debug();
    return DbError::io(
        IoError::custom(IoErrorKind::Other, "could not acquire lock on " + debug_quote(path.string()) + ": " + os));
  }
  // The same for a log file just created: its entry must be as durable as what it holds.
  if (!config->temporary && !(log_existed.ok() && *log_existed)) VORL_TRY(fs.sync_dir(dir));
  return RunningConfig{config, std::move(file)};
}

// The root of the default tree: the one META names, or a new tree made and stored there.
Result<PageId> default_tree_root(PageCache& pages, EpochGuard& guard) {
  const SharedBytes name(kDefaultTreeName);
  VORL_TRY_ASSIGN(PageView meta, pages.get_meta_page(guard));
  if (!meta->update || !meta->update->is_meta()) {
    fatal(fatal_texts::kCalledAsMeta + (meta->update ? meta->update->debug() : std::string("None")));
  }
  if (std::optional<PageId> root = meta_lookup(meta->update->as_meta(), name.bytes())) return *root;
  // Only this open can reach the database (the lock), so nobody else creates it meanwhile.
  return create_tree_root(pages, name.bytes());
}

}  // namespace

std::size_t SharedBytesHash::operator()(const SharedBytes& b) const noexcept {
  const auto bytes = b.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

DbShared::DbShared(EngineContext context_, Tree default_tree_, std::shared_ptr<Tenants> tenants_)
    : context(std::move(context_)), default_tree(std::move(default_tree_)), tenants(std::move(tenants_)) {}

DbShared::~DbShared() {
  // In the declared order: the context, then the default tree, then the tenants. The
  // page cache (and the log's last flush) goes with the last tree handle.
  context = EngineContext{};
  default_tree = Tree(nullptr);
  tenants.reset();
}

Db::Db(std::shared_ptr<DbShared> shared) noexcept : shared_(std::move(shared)) {}

const Tree& Db::default_tree() const noexcept { return shared_->default_tree; }

Result<std::uint64_t> Db::flush() const { return shared_->context.pagecache->flush(); }

Result<Db> open_db(const Config& config, io::FileSystem& fs) {
  VORL_TRY(validate_config(*config));
  // Everything built below is released, in reverse, when a later step fails: the handles
  // are plain values whose destructors stop the flusher and close (and unlock) the file.
  VORL_TRY_ASSIGN(RunningConfig running, open_files(config, fs));
  force_metrics();

  VORL_TRACE(kContextTarget, "starting context");
  VORL_TRY_ASSIGN(std::shared_ptr<PageCache> pagecache, pagecache_start(running, fs));

  auto slot = std::make_shared<FlusherSlot>();
  if (config->flush_every_ms) {
    // The flusher keeps the page cache alive until it has been joined.
    auto flusher = Flusher::start(
        std::string(kFlusherThreadName), pagecache->log().iobufs(),
        [pagecache](PageId pid, LogOffset segment, std::span<const PageId> ahead) -> Result<void> {
          EpochGuard guard;
          pagecache->prefetch_cleaning(ahead, guard);
          return pagecache->rewrite_page(pid, segment, guard);
        },
        *config->flush_every_ms);
    std::lock_guard lock(slot->mutex);
    slot->flusher = std::move(flusher);
  }
  EngineContext context{running, slot, pagecache};

  std::optional<Tree> default_tree;
  auto tenants = std::make_shared<Tenants>();
  {
    EpochGuard guard;
    VORL_TRY_ASSIGN(PageId root, default_tree_root(*pagecache, guard));
    default_tree.emplace(open_tree(SharedBytes(kDefaultTreeName), context, root));

    std::unique_lock write(tenants->lock);
    VORL_TRY_ASSIGN(PageView meta, pagecache->get_meta_page(guard));
    if (!meta->update || !meta->update->is_meta()) {
      fatal(fatal_texts::kCalledAsMeta + (meta->update ? meta->update->debug() : std::string("None")));
    }
    for (const auto& [name, tree_root] : meta->update->as_meta().inner) {
      if (!tenants->trees.emplace(name, open_tree(name, context, tree_root)).second) {
        fatal(fatal_texts::kAssertTenantsInsertIdTree);
      }
    }
  }
  return Db(std::make_shared<DbShared>(std::move(context), std::move(*default_tree), std::move(tenants)));
}

Result<Db> config_open(const Config& config) { return open_db(config, io::real_fs()); }

}  // namespace vorl
