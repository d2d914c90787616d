/*
 * Serves every request on the app scheme from the context's asset callback: the answer's body,
 * status and headers become one WebKit response. The scheme is registered as secure and
 * CORS-enabled, and the Context travels to the handler as its data pointer with no destroy
 * function, so it is never freed here.
 */
#include "lib/webview/scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "lib/webview/context.hpp"

namespace tarnwick::webview {
namespace {

AssetAnswer answer_for(const Context& context, const std::string& url) {
  // With no asset callback, every URL gets status 500 and a plain-text body that ends with that
  // URL.
  if (context.assets) return context.assets(url);
  AssetAnswer none;
  none.status = 500;
  none.content_type = "text/plain";
  none.body = "asset not found: " + url;
  return none;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request without a URI is looked up as the empty string.
  AssetAnswer answer = answer_for(context, uri ? uri : "");

  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  // The stream holds its own reference to the bytes, so the unrefs at the end drop only this
  // function's references.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Each empty field in the answer adds no header.
  if (!answer.content_type.empty()) {
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  }
  if (!answer.allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", answer.allow_origin.c_str());
  }
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const Context& context) {
  const std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The const_cast only fits the gpointer slot; on_request reads the Context and never changes it.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request,
                                         const_cast<Context*>(&context), nullptr);
}

}  // namespace tarnwick::webview
