#pragma once
// The page's local origin: the custom scheme registered on the application's web context as a
// secure, CORS-enabled scheme, every request answered by the context's asset server.
typedef struct _WebKitWebContext WebKitWebContext;

namespace tarnwick::webview {

struct Context;

// `context` must outlive `web_context`.
void register_app_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace tarnwick::webview
