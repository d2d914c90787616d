#pragma once
// Top-level windows of the test's display as the X server sees them, a close request sent the
// way a window manager sends it, and a screenshot of the screen.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::test_gui {

struct XWindow {
  unsigned long id = 0;
  bool mapped = false;
  int width = 0;
  int height = 0;
};

// The first top-level window titled `title`, or none.
std::optional<XWindow> find_window(const std::string& title);

// WM_DELETE_WINDOW to `window`, as a title bar's close button.
void send_close(const XWindow& window);

// The number of distinct colours in the window's area of the screen (a blank page has one).
int colours_shown(const XWindow& window);

// Writes the window's area of the screen as a PNG file; false when it cannot.
bool screenshot(const XWindow& window, const std::filesystem::path& file);

}  // namespace tarnwick::test_gui
