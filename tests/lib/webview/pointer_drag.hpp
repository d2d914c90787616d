#pragma once
// A link dragged with the pointer, as a user drags one from a browser: a small window of the
// test's own offers it as a drag source, and the X server's test extension moves the pointer and
// its button from there onto a widget of the application.
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace tarnwick::test_gui {

struct DragOutcome {
  bool began = false;  // the source saw the drag start
  bool ended = false;  // and end, dropped or refused
};

// Presses the button on the source window, moves onto the middle of `target` and lets go there.
DragOutcome drag_link_onto(GtkWidget* target, const std::string& uri);

}  // namespace tarnwick::test_gui
