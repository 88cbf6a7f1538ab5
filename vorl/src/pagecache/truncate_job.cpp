/*
 * Hands the shortening of a file to a pool worker, the outcome coming back through a result cell
 * whose filling end travels inside the job.
 */
#include "pagecache/truncate_job.h"

#include "vorl/log.h"

namespace vorl {

void truncate_job(TruncateJob job) {
  VORL_DEBUG("vorl::pagecache::segment", "truncating file to length {}", job.new_len);
  Result<void> result = job.config.file->set_len(job.new_len);
  if (result.ok()) result = job.config.file->sync_all();
  std::move(job.result).fill(std::move(result));
  // The job's references to the configuration and the file go with it.
}

ResultCell<Result<void>> submit_truncation(RunningConfig config, std::uint64_t new_len, ThreadPool& pool) {
  auto [filler, cell] = result_cell_pair<Result<void>>();
  TruncateJob job{std::move(config), std::move(filler), new_len};
  // Mutable, because a const capture could not be moved on into truncate_job.
  pool.push_job(Job([job = std::move(job)]() mutable { truncate_job(std::move(job)); }));
  // A structured binding is not moved implicitly on return.
  return std::move(cell);
}

}  // namespace vorl
