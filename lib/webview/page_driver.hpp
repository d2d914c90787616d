#pragma once
// A way for the end-to-end test and the demo to drive the page from outside, compiled in only
// when the build option TARNWICK_PAGE_DRIVER is on; a shipped client neither builds it nor calls
// it. The unix socket named by the environment variable TARNWICK_PAGE_DRIVER_SOCKET (made 0600)
// takes one JSON string per line, the body of an async function run in the page, and answers one
// line per request: {"ok":true,"value":<the function's JSON value>} or {"ok":false,"error":"<text>"}.
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::webview {

// Serves the socket for `web_view` when the variable is set; the first window that asks gets
// it. Does nothing otherwise.
void attach_page_driver(WebKitWebView* web_view);

}  // namespace tarnwick::webview
