#pragma once
// What GUI tests share: turning the event loop until something happened, and asking the page of
// a web view for a value (awaiting its promises).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::test_gui {

// Iterates the default main context until `done` says yes or `timeout` passed; the last answer.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs `body` as the body of an async function in the page and answers its result, which must be
// a string (the body returns JSON.stringify(...)); none on a script error or time-out.
std::optional<std::string> page_call(WebKitWebView* view, const std::string& body);

// The string result of invoking `name` with `args_json` through the page's bridge:
// {"ok":true,"value":...} or {"ok":false,"error":...}.
std::optional<std::string> page_invoke(WebKitWebView* view, const std::string& name,
                                       const std::string& args_json = "{}");

// The colour ("#rrggbb") at (x, y) of what the view shows, as the engine drew it (native controls
// included); none when no picture came or the point is outside it.
std::optional<std::string> pixel_colour(WebKitWebView* view, int x, int y);

// What the view showed at one moment, as the engine drew it: rows of 0xAARRGGBB from the top.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  // The pixel at (x, y); none outside the picture.
  std::optional<std::uint32_t> at(int x, int y) const;
  // Writes the picture as a PNG file; false when it could not be written.
  bool write_png(const std::string& path) const;
};

// A picture of what the view shows; none when the engine gave none.
std::optional<Picture> snapshot(WebKitWebView* view);

// Waits until the view has finished loading a page whose address begins with `prefix`.
bool wait_loaded(WebKitWebView* view, const std::string& prefix);

// Kills every web process of this test's views with SIGKILL, as a crash ends one; how many.
int kill_web_processes();

}  // namespace tarnwick::test_gui
