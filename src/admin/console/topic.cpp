/*
 * Lists the default namespace's topics for the console, showing a caller just those it is allowed
 * to see. topic_page authenticates, then scans the store for marker keys; topic_page_from_scan
 * turns the keys into names, asks the authorization service about them and renders the rows that
 * remain. The first failure on the way, in the scan, the user name or a permission check, replaces
 * the whole page with an error status.
 */
#include "admin/console/topic.h"

#include "admin/console/page_frame.h"
#include "auth/object.h"
#include "auth/user.h"
#include "keys/topic.h"
#include "text/utf8.h"

namespace tallowbrine::admin::console {

namespace {

// Used both to build the scan's range and to cut the names out of the keys, so the two stay in
// step.
constexpr std::string_view kMarker = "!topic/";

http::HttpResponse plain_status(unsigned status, std::string body) {
  http::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

}  // namespace

std::vector<std::string> topic_names(const std::vector<storage::Pair>& entries) {
  std::vector<std::string> names;
  for (const auto& [key_bytes, value] : entries) {
    std::string_view key = storage::text_of(key_bytes);
    if (key.empty() || key.front() != '/') continue;
    // "!topic/" cannot overlap itself, so an occurrence at the very end is the last one.
    std::size_t at = key.find(kMarker, 1);
    if (at == std::string_view::npos || at + kMarker.size() == key.size()) continue;
    // With "/a!topic/b!topic/c" the name is "b!topic/c": later markers belong to it.
    std::string_view name = key.substr(at + kMarker.size());
    if (!is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  return names;
}

std::string render_topic_row(const TopicRow& row) {
  std::string n = html_escape(row.topic);
  // The script strings sit inside HTML attributes, whose entities the browser decodes before it
  // runs the script. A quote escaped by html_escape would be a real quote again by then and end
  // the string, so these places need script_string instead.
  std::string s = script_string(row.topic);
  std::string out = "\n<span>" + n + "</span>\n\n";
  if (row.can_rename) {
    out += "\n    <form method=\"POST\" action=\"/rename\" onsubmit=\"return renameTopic(event, '" + s + "')\">\n";
    out += "        <input type=\"hidden\" name=\"topic_name\" value=\"" + n + "\">\n";
    out += "        <button type=\"button\" onclick=\"promptRename('" + s + "')\">Rename</button>\n";
    out += "    </form>\n";
  }
  out += "\n\n";
  if (row.can_delete) {
    out += "\n    <form method=\"POST\" action=\"/delete\">\n";
    out += "        <input type=\"hidden\" name=\"topic_name\" value=\"" + n + "\">\n";
    out += "        <button type=\"submit\">Delete</button>\n";
    out += "    </form>\n";
  }
  out += "\n";
  return out;
}

std::string render_topics_page(const std::vector<TopicRow>& rows) {
  std::string content = "<h2>Topics</h2>\r\n";
  for (const TopicRow& row : rows) content += "\r\n" + render_topic_row(row) + "\r\n";
  content += "\r\n";
  return render_page(content);
}

runtime::Task<http::HttpResponse> topic_page_from_scan(AdminAuthPtr auth, const CookieAuthExtractor& caller,
                                                       storage::StorageResult<std::vector<storage::Pair>> scanned) {
  if (!scanned) co_return plain_status(500, std::string(scanned.error()));
  std::vector<std::string> names = topic_names(scanned.value());
  Expected<User, std::string> user = user_from_text(caller.username);
  if (!user) co_return plain_status(400, user.error());

  std::vector<TopicRow> rows;
  for (std::string& name : names) {
    Object object = Object::topic(std::string(keys::kDefaultNamespace), name);
    bool rights[3] = {};
    const Action asked[3] = {Action::List, Action::Rename, Action::Delete};
    for (int i = 0; i < 3; ++i) {
      // A named task rather than a temporary inside co_await: g++ 12 mis-destroys those.
      auto check = auth->authorize(user.value(), object, asked[i]);
      Expected<bool, std::string> allowed = co_await std::move(check);
      if (!allowed) co_return plain_status(500, std::move(allowed.error()));
      rights[i] = allowed.value();
      // Without the List right the row is dropped, so the other two questions are not asked.
      if (i == 0 && !rights[0]) break;
    }
    if (!rights[0]) continue;
    rows.push_back(TopicRow{std::move(name), rights[1], rights[2]});
  }
  http::HttpResponse page;
  page.body = render_topics_page(rows);
  co_return set_token_cookie(caller, std::move(page));
}

runtime::Task<http::HttpResponse> topic_page(AdminState state, http::HttpRequest& request) {
  auto authenticating = CookieAuthExtractor::from_request_parts(request, state.auth_service);
  auto caller = co_await std::move(authenticating);
  if (auto* rejection = std::get_if<http::HttpResponse>(&caller)) co_return std::move(*rejection);
  std::string start = "/" + std::string(keys::kDefaultNamespace) + std::string(kMarker);
  std::string end = start;
  // Raising the last byte from '/' to '0' gives "/default-namespace!topic0", the smallest string
  // above every key that starts with the prefix.
  end.back() = static_cast<char>(end.back() + 1);
  auto scanned = state.shared_state.database.scan(storage::bytes_of(start), storage::bytes_of(end), kTopicScanLimit);
  // The extractor is passed by reference, so caller must stay in this frame until the answer has
  // been awaited.
  auto answering = topic_page_from_scan(state.auth_service, std::get<CookieAuthExtractor>(caller), std::move(scanned));
  co_return co_await std::move(answering);
}

}  // namespace tallowbrine::admin::console
