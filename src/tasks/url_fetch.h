#pragma once
// The scheduled fetch's URLs and HTTP client, both libcurl's: the URL that is fetched and
// the URL whose password is masked in log lines come from the same parser, so every form the
// client accepts (http:/user:pass@host, http:///user:pass@host, ...) is masked as well.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "result/expected.h"

namespace tallowbrine::tasks {

// Redirects followed by one fetch before it fails.
inline constexpr long kMaxRedirects = 10;
// The text shown in place of a URL's password.
inline constexpr std::string_view kMaskedPassword = "***";

// An absolute URL as libcurl parsed it.
class FetchUrl {
 public:
  // Fails (with libcurl's reason) unless `text` is an absolute URL of a scheme libcurl
  // knows; a scheme other than http and https parses and is refused by `fetch`.
  static Expected<FetchUrl, std::string> parse(std::string_view text);

  // The URL in libcurl's normal form with a non-empty password replaced by the mask.
  std::string masked() const;

 private:
  friend struct FetchAccess;
  struct Free {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
  };
  explicit FetchUrl(CURLU* url) : url_(url) {}
  std::unique_ptr<CURLU, Free> url_;
};

// `url` as it may be logged: when it parses, its normal form with a non-empty password
// masked; when it does not, the text with whatever could be a password in it masked.
std::string mask_url_password(std::string_view url);

// The answer of a fetch: its status (not examined by the cron task) and its whole body.
struct FetchAnswer {
  long status = 0;
  std::string body;
};

// A GET of `url` with the header Accept "*/*", a new client and connection each time. A
// user name and password in the URL go as Basic credentials, never to another host after a
// redirect. Redirects are followed up to kMaxRedirects times, to http and https only; only
// http and https are fetched at all; nothing is timed out.
// Blocks the calling thread until the whole body has arrived or the fetch failed.
Expected<FetchAnswer, std::string> fetch(const FetchUrl& url);

}  // namespace tallowbrine::tasks
