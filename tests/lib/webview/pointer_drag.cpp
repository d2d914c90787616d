/*
 * Drives a real pointer drag of a link from a throwaway popup window onto a given widget.
 * drag_link_onto builds the source window, waits until both windows are mapped, then sends XTest
 * motion and button events in paced steps. GTK's drag machinery answers with drag-begin,
 * drag-data-get and drag-end, whose handlers fill the Source kept on the stack. The window is
 * destroyed before that Source and the map flag, which its handlers point at, go out of scope.
 */
#include "tests/lib/webview/pointer_drag.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "tests/lib/webview/gui.hpp"
// Last: Xlib's macros would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tarnwick::test_gui {
namespace {

struct Source {
  std::string uri;
  DragOutcome outcome;
};

// Every form a browser offers a link in.
GtkTargetEntry kLinkTargets[] = {
    {const_cast<gchar*>("text/uri-list"), 0, 0},
    {const_cast<gchar*>("_NETSCAPE_URL"), 0, 1},
    {const_cast<gchar*>("text/plain"), 0, 2},
};

// Answers the drop site in the form it chose; `info` is the third field of the chosen kLinkTargets
// entry: 0 gives a URI list, 1 the raw link as 8-bit data under the requested target, and anything
// else plain text.
void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer self) {
  const std::string& uri = static_cast<Source*>(self)->uri;
  if (info == 0) {
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else if (info == 1) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(uri.data()), static_cast<gint>(uri.size()));
  } else {
    gtk_selection_data_set_text(data, uri.c_str(), -1);
  }
}

// Waits out the whole duration, since the condition given to spin_until never holds.
void pause_for(int milliseconds) {
  spin_until([] { return false; }, std::chrono::milliseconds(milliseconds));
}

// Screen -1 moves the pointer on its current screen; the flush sends the fake event now instead of
// leaving it in Xlib's queue.
void move_pointer(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XFlush(display);
}

}  // namespace

DragOutcome drag_link_onto(GtkWidget* target, const std::string& uri) {
  Source source{uri, {}};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  GtkWidget* handle = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), handle);
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, kLinkTargets, G_N_ELEMENTS(kLinkTargets),
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(on_data_get), &source);
  g_signal_connect(handle, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<Source*>(self)->outcome.began = true;
                   }),
                   &source);
  g_signal_connect(handle, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<Source*>(self)->outcome.ended = true;
                   }),
                   &source);
  // The X server's own word that the window is on the screen, so the press lands on it.
  bool on_screen = false;
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
                     *static_cast<bool*>(flag) = true;
                     return FALSE;
                   }),
                   &on_screen);
  gtk_widget_show_all(window);
  spin_until([&] { return on_screen && gtk_widget_get_mapped(target); });

  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(target));
  int target_x = 0;
  int target_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(target), &target_x, &target_y);
  GtkAllocation area;
  gtk_widget_get_allocation(target, &area);
  // Window origin plus half the allocation gives the target's centre in root coordinates, the
  // space the XTest motion uses.
  target_x += area.width / 2;
  target_y += area.height / 2;

  constexpr int kStartX = 60;
  constexpr int kStartY = 40;
  move_pointer(display, kStartX, kStartY);
  pause_for(100);
  XTestFakeButtonEvent(display, 1, True, 0);
  XFlush(display);
  pause_for(100);
  // In steps, each seen by the toolkit: the drag starts past its threshold, then the drop site
  // under the pointer is asked as the pointer goes over it.
  constexpr int kSteps = 24;
  for (int step = 1; step <= kSteps; ++step) {
    // Linear steps in integer arithmetic; with the target centre at x 660, step 12 is 60 + 600 *
    // 12 / 24 = 360, and step 24 lands exactly on 660.
    move_pointer(display, kStartX + (target_x - kStartX) * step / kSteps,
                 kStartY + (target_y - kStartY) * step / kSteps);
    pause_for(30);
  }
  for (int wiggle = 0; wiggle < 5; ++wiggle) {
    move_pointer(display, target_x + wiggle, target_y);
    pause_for(60);
  }
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  // Stops at once if the drag never began, so a press that missed the handle does not cost 20
  // seconds; otherwise waits for drag-end.
  spin_until([&] { return source.outcome.ended || !source.outcome.began; }, std::chrono::seconds(20));
  gtk_widget_destroy(window);
  return source.outcome;
}

}  // namespace tarnwick::test_gui
