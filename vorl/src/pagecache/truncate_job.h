#pragma once
// The worker job that shortens the log file when the segment accountant frees segments at
// its end: set the file's length, then sync it. Errors are not raised: they travel in the
// job's result cell to whoever waits on it.
#include <cstdint>

#include "base/config.h"
#include "base/result_cell.h"
#include "base/threadpool.h"
#include "vorl/result.h"

namespace vorl {

struct TruncateJob {
  RunningConfig config;  // its file is the log file to shorten
  ResultCellFiller<Result<void>> result;
  std::uint64_t new_len = 0;
};

// Runs the truncation on the calling thread and fills the job's cell with success or the
// Io error of the step that failed (a failed set_len is not followed by a sync).
void truncate_job(TruncateJob job);

// Queues a truncation of the log file to `new_len` on the pool. The cell gives none when
// the job is dropped unrun.
ResultCell<Result<void>> submit_truncation(RunningConfig config, std::uint64_t new_len, ThreadPool& pool = work_queue());

}  // namespace vorl
