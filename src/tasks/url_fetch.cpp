#include "tasks/url_fetch.h"

#include <cctype>
#include <mutex>

namespace tallowbrine::tasks {

struct FetchAccess {
  static CURLU* handle(const FetchUrl& url) { return url.url_.get(); }
};

namespace {

// libcurl's global set-up is done once, before the first parse or fetch.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Where the authority of `url` starts: after an optional scheme and any slashes (libcurl
// takes one to three of them).
std::size_t authority_start(std::string_view url) {
  std::size_t start = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    std::size_t i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.')) {
      ++i;
    }
    if (i < url.size() && url[i] == ':') start = i + 1;
  }
  while (start < url.size() && url[start] == '/') ++start;
  return start;
}

// For a text the parser refused: the authority runs to the first '/', '?' or '#'; in its
// user-info (up to its last '@') whatever follows the first ':' is masked, or the whole
// user-info when it has no ':' (we cannot tell what it holds).
std::string mask_unparsed(std::string_view url) {
  const std::size_t start = authority_start(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  const std::size_t mask_from = colon == std::string_view::npos ? 0 : colon + 1;
  if (mask_from == at) return std::string(url);
  std::string masked(url.substr(0, start + mask_from));
  masked += kMaskedPassword;
  masked += url.substr(start + at);
  return masked;
}

}  // namespace

Expected<FetchUrl, std::string> FetchUrl::parse(std::string_view text) {
  ensure_curl_initialised();
  CURLU* raw = curl_url();
  if (raw == nullptr) return unexpected(std::string("out of memory"));
  FetchUrl url(raw);
  // The parser takes a NUL-terminated text; a NUL inside would cut the URL short.
  if (text.find('\0') != std::string_view::npos) return unexpected(std::string("URL contains a NUL byte"));
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(raw, CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return unexpected(std::string(curl_url_strerror(rc)));
  }
  return url;
}

std::string FetchUrl::masked() const {
  CurlString password;
  const bool has_password = curl_url_get(url_.get(), CURLUPART_PASSWORD, &password.text, 0) == CURLUE_OK &&
                            password.text != nullptr && password.text[0] != '\0';
  CURLU* copy = curl_url_dup(url_.get());
  if (copy == nullptr) return std::string(kMaskedPassword);
  std::unique_ptr<CURLU, Free> owned(copy);
  if (has_password) {
    const std::string mask(kMaskedPassword);
    if (curl_url_set(copy, CURLUPART_PASSWORD, mask.c_str(), 0) != CURLUE_OK) return std::string(kMaskedPassword);
  }
  CurlString text;
  if (curl_url_get(copy, CURLUPART_URL, &text.text, 0) != CURLUE_OK || text.text == nullptr) {
    return std::string(kMaskedPassword);
  }
  return std::string(text.text);
}

std::string mask_url_password(std::string_view url) {
  auto parsed = FetchUrl::parse(url);
  if (!parsed) return mask_unparsed(url);
  CurlString password;
  if (curl_url_get(FetchAccess::handle(*parsed), CURLUPART_PASSWORD, &password.text, 0) != CURLUE_OK ||
      password.text == nullptr || password.text[0] == '\0') {
    return std::string(url);  // nothing to hide: shown as written
  }
  // The parser keeps the password as written, between the user-info's first ':' and the
  // '@' that follows it; mask it in place so the rest stays as written. Should the text not
  // read so, the parser's normal form is shown instead.
  const std::string_view secret(password.text);
  const std::size_t start = authority_start(url);
  const std::size_t colon = url.find(':', start);
  if (colon != std::string_view::npos && url.substr(colon + 1, secret.size()) == secret &&
      url.substr(colon + 1 + secret.size(), 1) == "@") {
    std::string masked(url.substr(0, colon + 1));
    masked += kMaskedPassword;
    masked += url.substr(colon + 1 + secret.size());
    return masked;
  }
  return parsed->masked();
}

Expected<FetchAnswer, std::string> fetch(const FetchUrl& url) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return unexpected(std::string("could not create an HTTP client"));
  CURL* h = easy.get();
  FetchAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  if (headers == nullptr) return unexpected(std::string("out of memory"));

  bool set = curl_easy_setopt(h, CURLOPT_CURLU, FetchAccess::handle(url)) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
             // Credentials of the URL go to its own host only, never on after a redirect.
             curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
             // Fetches run on threads of their own; no signals for name resolution.
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body) == CURLE_OK;
  if (!set) return unexpected(std::string("could not set up the HTTP client"));

  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return unexpected(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace tallowbrine::tasks
