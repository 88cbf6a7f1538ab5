#pragma once
// GET "/topic": the topics of "default-namespace" that the caller may list, each with a
// rename form (may rename) and a delete form (may delete). The forms post to "/rename" and
// "/delete", which have no route: the console does not rename or delete topics.
#include <string>
#include <vector>

#include "admin/admin_state.h"
#include "admin/console/cookie_auth_extractor.h"
#include "http/http_types.h"
#include "runtime/runtime.h"
#include "storage/vorl.h"

namespace tallowbrine::admin::console {

// The most marker keys read for one page.
inline constexpr std::size_t kTopicScanLimit = 1000;

struct TopicRow {
  std::string topic;
  bool can_rename = false;
  bool can_delete = false;
};

// The topic names of scanned marker entries in key order: the text after the first
// "!topic/" that follows the leading "/" and has at least one byte after it; entries with no
// such name or a name that is not UTF-8 are skipped.
std::vector<std::string> topic_names(const std::vector<storage::Pair>& entries);

std::string render_topic_row(const TopicRow& row);
std::string render_topics_page(const std::vector<TopicRow>& rows);

// The page from a scan's outcome: what `topic_page` does once it has scanned. A failed scan
// is answered 500 with its text ("Some sort of scan error") rather than an empty list.
runtime::Task<http::HttpResponse> topic_page_from_scan(AdminAuthPtr auth, const CookieAuthExtractor& caller,
                                                       storage::StorageResult<std::vector<storage::Pair>> scanned);

runtime::Task<http::HttpResponse> topic_page(AdminState state, http::HttpRequest& request);

}  // namespace tallowbrine::admin::console
