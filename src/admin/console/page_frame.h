#pragma once
// The text both console pages share: the frame around a page's content block, and the rule
// by which values are inserted into page text. Lines end in CR LF, except the page's last
// line "</html>", which ends in a single CR; the bytes are fixed, browsers and tests alike
// rely on them.
#include <string>
#include <string_view>

namespace tallowbrine::admin::console {

// "&" "<" ">" '"' "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&#x27;"; every other byte unchanged.
std::string html_escape(std::string_view text);

// The content of a single-quoted script string holding `text` (UTF-8): every character but
// an ASCII letter or digit as "\u" and four lower-case hex digits of its UTF-16 code units,
// so nothing in it can end the string, the attribute or the element.
std::string script_string(std::string_view text);

// Frame head + `content` + frame tail.
std::string render_page(std::string_view content);

}  // namespace tallowbrine::admin::console
