/*
 * Keeps one lazily built Metrics record for the process, which force_metrics builds through
 * metrics_default.
 */
#include "base/metrics.h"

#include "base/lazy.h"

namespace vorl {

namespace {

Metrics metrics_default() { return {}; }

constinit Lazy<Metrics> g_metrics(metrics_default);

}  // namespace

void force_metrics() { static_cast<void>(g_metrics.force()); }

}  // namespace vorl
