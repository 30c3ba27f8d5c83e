// The desktop UI program's application: single instance on the session bus, one window hosting
// the UI runtime, and the action "open-page" that hands a page name to the UI.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The application "app.korvane.client" with the default flags; also sets the program name.
MyApplication* my_application_new(void);

G_END_DECLS

// Whether the window draws its own title bar (a header bar): everywhere except on an X11 screen
// whose window manager is not GNOME Shell, where the manager's title bar shows the plain title.
// wm_name is what GDK reports for the X11 screen ("unknown" without a manager); it is not read
// for other screens.
bool runner_uses_header_bar(bool x11_screen, const char* wm_name);
