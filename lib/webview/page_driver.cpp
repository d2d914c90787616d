/*
 * Serves a unix socket through which an outside driver runs async JavaScript functions in one web
 * view and reads back their JSON values. Each connection loops: read a line, run it in the page,
 * write one reply line, read again. A connection therefore has at most one request in flight. It
 * ends, freeing its Connection, when a line cannot be read or a reply cannot be written. The view
 * is held weakly, so a request that arrives after the view is gone gets an error answer instead of
 * running.
 */
#include "lib/webview/page_driver.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnwick::webview {
namespace {

using nlohmann::json;

WebKitWebView* driven_view = nullptr;  // weak: cleared by GObject when the view goes

// Holds its own references to the socket and the data stream; out is borrowed from the socket's
// stream, so finish releases only the other two.
struct Connection {
  GSocketConnection* socket;
  GDataInputStream* in;
  GOutputStream* out;
};

void read_next(Connection* connection);

void finish(Connection* connection) {
  g_object_unref(connection->in);
  g_object_unref(connection->socket);
  delete connection;
}

void answer(Connection* connection, const json& reply) {
  // An indent of -1 keeps the reply on one line; replace turns invalid UTF-8 into U+FFFD instead
  // of throwing.
  const std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // The write is synchronous; when it fails the connection ends rather than reading another
  // request.
  if (!g_output_stream_write_all(connection->out, line.data(), line.size(), nullptr, nullptr, nullptr)) {
    finish(connection);
    return;
  }
  read_next(connection);
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    // WebKit's error message, or a fixed text when no error came with the failure.
    answer(connection, {{"ok", false}, {"error", error ? error->message : "échec"}});
    if (error) g_error_free(error);
    return;
  }
  json reply = {{"ok", true}, {"value", nullptr}};
  // Undefined (a function that returns nothing) stays null, and so does any text that does not
  // parse as JSON.
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      reply["value"] = json::parse(text, nullptr, false);
      if (reply["value"].is_discarded()) reply["value"] = nullptr;
      g_free(text);
    }
  }
  g_object_unref(value);
  answer(connection, reply);
}

void on_line(GObject*, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gsize length = 0;
  // Null at the end of the stream or on a read error; either way the connection ends here.
  char* line = g_data_input_stream_read_line_finish_utf8(connection->in, result, &length, nullptr);
  if (line == nullptr) {
    finish(connection);
    return;
  }
  // Parsed without exceptions: malformed input is discarded, which is not a string, so it gets an
  // error answer and the next line is still read.
  json request = json::parse(line, nullptr, false);
  g_free(line);
  if (!request.is_string()) {
    answer(connection, {{"ok", false}, {"error", "une chaîne JSON par ligne"}});
    return;
  }
  if (driven_view == nullptr) {
    answer(connection, {{"ok", false}, {"error", "plus de page"}});
    return;
  }
  const std::string body = request.get<std::string>();
  // The string is the function's body, run with no arguments; the connection pointer comes back to
  // on_result.
  webkit_web_view_call_async_javascript_function(driven_view, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, on_result, connection);
}

void read_next(Connection* connection) {
  g_data_input_stream_read_line_async(connection->in, G_PRIORITY_DEFAULT, nullptr, on_line, connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer) {
  // The socket is referenced so it outlives the incoming signal; returning TRUE claims the
  // connection for this handler.
  auto* connection =
      new Connection{G_SOCKET_CONNECTION(g_object_ref(socket)),
                     g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))),
                     g_io_stream_get_output_stream(G_IO_STREAM(socket))};
  read_next(connection);
  return TRUE;
}

}  // namespace

void attach_page_driver(WebKitWebView* web_view) {
  const char* path = std::getenv("TARNWICK_PAGE_DRIVER_SOCKET");
  // An unset or empty variable, or a view that is already driven, leaves everything as it is, so
  // only the first window is served.
  if (path == nullptr || *path == '\0' || driven_view != nullptr) return;
  driven_view = web_view;
  g_object_add_weak_pointer(G_OBJECT(web_view), reinterpret_cast<gpointer*>(&driven_view));
  ::unlink(path);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  // Only this user may drive the page: the socket is made under a umask that keeps others out.
  const mode_t old_mask = ::umask(077);
  const gboolean bound =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  ::umask(old_mask);
  g_object_unref(address);
  if (!bound) {
    g_object_unref(service);
    return;
  }
  // The service lives as long as the process: the driver may reconnect at any time.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(service);
}

}  // namespace tarnwick::webview
