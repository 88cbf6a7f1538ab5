#pragma once
// The engine's statistics record: built on first use (force_metrics), never freed.
//
// The engine records no statistics and nothing reads them, so the record holds nothing;
// forcing it keeps the first-use build, with its assertions, where every engine operation
// expects it.
namespace vorl {

struct Metrics {};

// Builds the record on the first call; later calls cost one load.
void force_metrics();

}  // namespace vorl
