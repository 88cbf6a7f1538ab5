/*
 * Assembles the console pages' HTML and escapes the values put into it. A page is a constant head,
 * the caller's content block and a constant tail, joined as they are, so whoever builds the
 * content must escape each value first. There are two escapers because there are two contexts:
 * html_escape for element text and quoted attributes, script_string for a quoted string inside
 * script.
 */
#include "admin/console/page_frame.h"

#include <fmt/format.h>

#include <iterator>

#include "text/utf8.h"

namespace tallowbrine::admin::console {

namespace {

constexpr std::string_view kFrameHead =
    "<!DOCTYPE html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "    <meta charset=\"UTF-8\">\r\n"
    "    <meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">\r\n"
    "    <link href=\"static/output.css\" rel=\"stylesheet\">\r\n"
    "    <title>TallowBrine Console</title>\r\n"
    "</head>\r\n"
    "<body class=\"h-screen flex bg-gray-100\">\r\n"
    "\r\n"
    "<!-- Sidebar -->\r\n"
    "<aside class=\"w-64 h-full bg-gray-800 text-white flex flex-col\">\r\n"
    "    <div class=\"p-4 text-lg font-bold border-b border-gray-700\">\r\n"
    "        TallowBrine Console\r\n"
    "    </div>\r\n"
    "    <nav class=\"flex-1\">\r\n"
    "        <ul>\r\n"
    "            <li class=\"hover:bg-gray-700\">\r\n"
    "                <a class=\"block p-4\" href=\"/\">Home</a>\r\n"
    "            </li>\r\n"
    "            <li class=\"hover:bg-gray-700\">\r\n"
    "                <a class=\"block p-4\" href=\"/topic\">Topics</a>\r\n"
    "            </li>\r\n"
    "        </ul>\r\n"
    "    </nav>\r\n"
    "</aside>\r\n"
    "\r\n"
    "<!-- Main Content Area -->\r\n"
    "<div class=\"flex-1 flex flex-col\">\r\n"
    "    <header class=\"p-4 bg-white shadow-md\">\r\n"
    "        <h1 class=\"text-2xl font-semibold\">Welcome to TallowBrine Console</h1>\r\n"
    "    </header>\r\n"
    "\r\n"
    "    <main class=\"flex-1 p-8 bg-gray-50\">\r\n"
    // Eight spaces and the line's end, like every other line; the content starts a line.
    "        \r\n";

constexpr std::string_view kFrameTail =
    "\r\n"
    "    </main>\r\n"
    "\r\n"
    "    <footer class=\"p-4 bg-gray-200 text-center\">\r\n"
    "    </footer>\r\n"
    "</div>\r\n"
    "\r\n"
    "</body>\r\n"
    "</html>\r";

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands written here are not escaped again. A second call
  // on the result would do that: "<" becomes "&lt;", then "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_string(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    // Bytes of a multi-byte UTF-8 sequence lie outside these ranges whether char is signed or not,
    // so they go on to the decoder.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++pos;
      continue;
    }
    // The loop counts on a successful decode to move pos past the character; only the failure
    // branch below steps it by hand, by a single byte.
    std::optional<char32_t> code = next_code_point(text, pos);
    if (!code) {
      // Not UTF-8: callers pass checked text, but a stray byte must not pass unescaped.
      code = U'\uFFFD';
      ++pos;
    }
    // A script escape of this form holds one UTF-16 unit, so larger code points become a surrogate
    // pair: U+1F600 gives v = 0xF600, hence 0xD83D and 0xDE00.
    if (*code >= 0x10000) {
      char32_t v = *code - 0x10000;
      fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                     static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(*code));
    }
  }
  return out;
}

std::string render_page(std::string_view content) {
  std::string page;
  page.reserve(kFrameHead.size() + content.size() + kFrameTail.size());
  page += kFrameHead;
  page += content;
  page += kFrameTail;
  return page;
}

}  // namespace tallowbrine::admin::console
