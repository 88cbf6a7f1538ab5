/*
 * Serves one style sheet that is compiled in as a raw string literal, through a router with a
 * single route. The literal starts right after its opening parenthesis, so the sheet has no
 * leading blank line, and the raw form keeps the backslash that CSS needs in
 * `.hover\:bg-gray-700:hover`. The text must not contain the literal's closing sequence, a
 * parenthesis followed by the delimiter and a quote. A class added to the markup has no effect
 * until it gets a rule here.
 */
#include "admin/static_dir.h"

namespace tallowbrine::admin::static_dir {

namespace {

// A reset of browser defaults, then one rule per class that the console markup uses.
constexpr std::string_view kStyleSheet = R"css(*,::before,::after{box-sizing:border-box;border-width:0;border-style:solid;border-color:#e5e7eb}
html{line-height:1.5;-webkit-text-size-adjust:100%;-moz-tab-size:4;tab-size:4;font-family:ui-sans-serif,system-ui,sans-serif,"Apple Color Emoji","Segoe UI Emoji","Segoe UI Symbol","Noto Color Emoji"}
body{margin:0;line-height:inherit}
hr{height:0;color:inherit;border-top-width:1px}
abbr:where([title]){text-decoration:underline dotted}
h1,h2,h3,h4,h5,h6{font-size:inherit;font-weight:inherit}
a{color:inherit;text-decoration:inherit}
b,strong{font-weight:bolder}
code,kbd,samp,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Monaco,Consolas,"Liberation Mono","Courier New",monospace;font-size:1em}
small{font-size:80%}
sub,sup{font-size:75%;line-height:0;position:relative;vertical-align:baseline}
sub{bottom:-.25em}
sup{top:-.5em}
table{text-indent:0;border-color:inherit;border-collapse:collapse}
button,input,optgroup,select,textarea{font-family:inherit;font-size:100%;font-weight:inherit;line-height:inherit;color:inherit;margin:0;padding:0}
button,select{text-transform:none}
button,[type='button'],[type='reset'],[type='submit']{-webkit-appearance:button;background-color:transparent;background-image:none}
:-moz-focusring{outline:auto}
progress{vertical-align:baseline}
::-webkit-inner-spin-button,::-webkit-outer-spin-button{height:auto}
[type='search']{-webkit-appearance:textfield;outline-offset:-2px}
::-webkit-search-decoration{-webkit-appearance:none}
::-webkit-file-upload-button{-webkit-appearance:button;font:inherit}
summary{display:list-item}
blockquote,dl,dd,h1,h2,h3,h4,h5,h6,hr,figure,p,pre{margin:0}
fieldset{margin:0;padding:0}
legend{padding:0}
ol,ul,menu{list-style:none;margin:0;padding:0}
textarea{resize:vertical}
input::placeholder,textarea::placeholder{opacity:1;color:#9ca3af}
button,[role="button"]{cursor:pointer}
:disabled{cursor:default}
img,svg,video,canvas,audio,iframe,embed,object{display:block;vertical-align:middle}
img,video{max-width:100%;height:auto}
[hidden]{display:none}
.block{display:block}
.flex{display:flex}
.h-full{height:100%}
.h-screen{height:100vh}
.w-64{width:16rem}
.flex-1{flex:1 1 0%}
.flex-col{flex-direction:column}
.border-b{border-bottom-width:1px}
.border-gray-700{--tw-border-opacity:1;border-color:rgb(55 65 81 / var(--tw-border-opacity))}
.bg-gray-100{--tw-bg-opacity:1;background-color:rgb(243 244 246 / var(--tw-bg-opacity))}
.bg-gray-200{--tw-bg-opacity:1;background-color:rgb(229 231 235 / var(--tw-bg-opacity))}
.bg-gray-50{--tw-bg-opacity:1;background-color:rgb(249 250 251 / var(--tw-bg-opacity))}
.bg-gray-800{--tw-bg-opacity:1;background-color:rgb(31 41 55 / var(--tw-bg-opacity))}
.bg-white{--tw-bg-opacity:1;background-color:rgb(255 255 255 / var(--tw-bg-opacity))}
.p-4{padding:1rem}
.p-8{padding:2rem}
.text-center{text-align:center}
.text-2xl{font-size:1.5rem;line-height:2rem}
.text-lg{font-size:1.125rem;line-height:1.75rem}
.font-bold{font-weight:700}
.font-semibold{font-weight:600}
.text-white{--tw-text-opacity:1;color:rgb(255 255 255 / var(--tw-text-opacity))}
.shadow-md{--tw-shadow:0 4px 6px -1px rgb(0 0 0 / 0.1),0 2px 4px -2px rgb(0 0 0 / 0.1);box-shadow:var(--tw-ring-offset-shadow,0 0 #0000),var(--tw-ring-shadow,0 0 #0000),var(--tw-shadow)}
.hover\:bg-gray-700:hover{--tw-bg-opacity:1;background-color:rgb(55 65 81 / var(--tw-bg-opacity))}
)css";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program and
// costs no copy.
std::string_view style_sheet() { return kStyleSheet; }

// Leaves the status at the default of `HttpResponse` and sets only the type and the body.
http::HttpResponse output_css() {
  http::HttpResponse response;
  response.headers.emplace_back("content-type", "text/css");
  // The response owns its body, so each call copies the whole sheet; the shared literal is never
  // changed through an answer.
  response.body = std::string(kStyleSheet);
  return response;
}

// The path is relative to where the caller nests this router: under "/static", `Router::join`
// makes it "/static/output.css". Registering with `get` also answers HEAD and sets the body limit
// to 0, which fits a handler that ignores its request.
Router router() {
  Router routes;
  // The lambda is itself a coroutine, so its return type has to be spelled out. It captures
  // nothing, which lets concurrent calls share it and leaves a suspended call with no need of the
  // lambda object; captures would be read through that object and would need it to stay alive.
  routes.get("/output.css", [](http::HttpRequest&) -> runtime::Task<http::HttpResponse> { co_return output_css(); });
  return routes;
}

}  // namespace tallowbrine::admin::static_dir
