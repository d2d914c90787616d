/*
 * Helps tests drive WebKit pages by spinning the default GLib main context until an asynchronous
 * answer arrives or a deadline passes. Script calls and snapshots each hand a heap state to their
 * callback and wait on its done flag through spin_until, then read and free it. page_invoke wraps
 * a command in a script that turns the bridge's answer or error into JSON text for page_call.
 * Snapshots become packed Picture copies, read by position or written to PNG, and
 * kill_web_processes ends the engine's helper processes below this one.
 */
#include "tests/lib/webview/gui.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/support/proc_info.hpp"

namespace tarnwick::test_gui {

// Returns true as soon as done holds; past the deadline it asks done once more, so an answer that
// came in the last iteration still counts.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* context = g_main_context_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Block for at most a short while, so the deadline is looked at even when nothing happens.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    // The tick is destroyed whether or not it fired, since another source may have woken the
    // iteration first; otherwise unfired ticks would pile up on the context.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

namespace {

struct CallState {
  bool done = false;
  std::optional<std::string> value;
};

// Only a string result is kept, so callers get nullopt both for a failed script and for one that
// returns anything but a string.
void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<CallState*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      state->value = text;
      g_free(text);
    }
    g_object_unref(value);
  } else {
    if (error) g_error_free(error);
  }
  // Set on every branch, so the wait ends even when the script failed.
  state->done = true;
}

}  // namespace

// `body` is the body of an async function, so it may await and must return a string to be seen; -1
// tells WebKit the text is null-terminated.
std::optional<std::string> page_call(WebKitWebView* view, const std::string& body) {
  auto* state = new CallState();
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_result, state);
  // The state lives until the call answers, even past a time-out, since the callback still comes.
  if (!spin_until([state] { return state->done; })) return std::nullopt;
  auto value = state->value;
  delete state;
  return value;
}

// The name goes inside single quotes and args_json in as script source, so the name must hold no
// single quote and args_json must be a script expression; a rejection comes back as {ok:false,
// error}.
std::optional<std::string> page_invoke(WebKitWebView* view, const std::string& name,
                                       const std::string& args_json) {
  const std::string body =
      "try { return JSON.stringify({ ok: true, value: await window.__BRIDGE__.core.invoke(" +
      std::string("'") + name + "', " + args_json +
      ") }); } catch (e) { return JSON.stringify({ ok: false, error: e }); }";
  return page_call(view, body);
}

namespace {

struct SnapshotState {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<SnapshotState*>(data);
  state->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  state->done = true;
}

// The surface's pixels, copied out of it; none unless it is a 32-bit image.
std::optional<Picture> picture_of(cairo_surface_t* surface) {
  // Only 32-bit image surfaces are read, since each pixel is copied as one 32-bit word.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    return std::nullopt;
  }
  // Flushing puts any pending drawing into the data before it is read.
  cairo_surface_flush(surface);
  Picture picture;
  picture.width = cairo_image_surface_get_width(surface);
  picture.height = cairo_image_surface_get_height(surface);
  // Rows are copied one by one because the stride may include padding; the copy is packed, so row
  // y starts at index y*width.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(picture.pixels.data() + static_cast<std::ptrdiff_t>(y) * picture.width,
                data + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(picture.width) * 4);
  }
  return picture;
}

}  // namespace

// The index is y*width+x; in a 3-wide picture, at(2,1) is pixels[5].
std::optional<std::uint32_t> Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
}

bool Picture::write_png(const std::string& path) const {
  // The surface points at the vector's own packed pixels, so the stride is width*4 and destroying
  // it leaves the pixels alone.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels.data())), CAIRO_FORMAT_ARGB32, width,
      height, width * 4);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// Only the visible region; nullopt on time-out, on a failed snapshot, or on a surface picture_of
// refuses.
std::optional<Picture> snapshot(WebKitWebView* view) {
  auto* state = new SnapshotState();
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, state);
  // As with a script call, the state lives until the engine answers, even past a time-out.
  if (!spin_until([state] { return state->done; })) return std::nullopt;
  std::optional<Picture> picture;
  if (state->surface) {
    picture = picture_of(state->surface);
    cairo_surface_destroy(state->surface);
  }
  delete state;
  return picture;
}

// Alpha is dropped: 0xff3366cc gives "#3366cc", whose seven characters and terminator fill the
// buffer exactly.
std::optional<std::string> pixel_colour(WebKitWebView* view, int x, int y) {
  const auto picture = snapshot(view);
  const auto pixel = picture ? picture->at(x, y) : std::nullopt;
  if (!pixel) return std::nullopt;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", (*pixel >> 16) & 0xFF, (*pixel >> 8) & 0xFF,
                *pixel & 0xFF);
  return text;
}

// A page still loading the expected address, or done loading an earlier one, does not count.
bool wait_loaded(WebKitWebView* view, const std::string& prefix) {
  return spin_until([view, &prefix] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri && std::string(uri).starts_with(prefix);
  });
}

// Counts only the processes the kill actually reached.
int kill_web_processes() {
  int killed = 0;
  for (const pid_t pid : test_support::descendants(::getpid())) {
    // The kernel keeps 15 characters of "WebKitWebProcess".
    if (test_support::program_name(pid) == "WebKitWebProces" && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace tarnwick::test_gui
