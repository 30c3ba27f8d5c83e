/*
 * Runs the desktop program as a single instance with one main window. Each launch first passes
 * through the local command line step, which stores the arguments and registers; a later launch
 * then either forwards its page request as the "open-page" action or just activates the first
 * instance. Activation builds the window around the UI view and leaves it hidden until the view
 * reports its first frame. The stored arguments feed the UI's entry point, and the channel created
 * at the end of activation is what the action handler uses to reach the UI.
 */
#include "my_application.hpp"

#include <flutter_linux/flutter_linux.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstring>

#include "generated_plugin_registrant.hpp"

namespace {

// Serves as application id, program name and icon name alike.
constexpr const char* kApplicationId = "app.korvane.client";
constexpr const char* kTitle = "KorVane";
constexpr const char* kChannelName = "app.korvane/desktop";
constexpr const char* kPagePrefix = "--page=";

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // The program's arguments without its name, for the UI's entry point.
  char** dart_entrypoint_arguments;
  // Set once the window is built; the runner's only way of calling into the UI.
  FlMethodChannel* desktop_channel;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

bool runner_uses_header_bar(bool x11_screen, const char* wm_name) {
  // Off X11 the window manager's name is not consulted.
  if (!x11_screen) return true;
  // The match is exact: "GNOME Shell" gets a header bar, while "gnome shell" or an unknown (NULL)
  // name gets the plain title.
  return wm_name != nullptr && std::strcmp(wm_name, "GNOME Shell") == 0;
}

// The window stays hidden until the UI has drawn something, so that it never shows empty.
static void first_frame_cb(MyApplication*, FlView* view) {
  gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// The icon file shipped beside the program, when there is one; otherwise the icon name alone
// stays in force.
static void set_icon_from_install(GtkWindow* window) {
  // The link leads to the running binary whatever the working directory is. If it cannot be read,
  // the icon file is skipped.
  g_autofree gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return;
  g_autofree gchar* dir = g_path_get_dirname(exe);
  g_autofree gchar* icon = g_build_filename(dir, "share", "icons", "hicolor", "512x512", "apps",
                                            "app.korvane.client.png", nullptr);
  if (g_file_test(icon, G_FILE_TEST_IS_REGULAR)) gtk_window_set_icon_from_file(window, icon, nullptr);
}

static bool screen_uses_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  // Checked at run time as well, because a build with X11 support can also run on another display
  // backend.
  if (GDK_IS_X11_SCREEN(screen)) return runner_uses_header_bar(true, gdk_x11_screen_get_window_manager_name(screen));
#else
  (void)window;
#endif
  return runner_uses_header_bar(false, nullptr);
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  // A second activation raises the existing window instead of building another.
  if (windows != nullptr) {
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_icon_name(window, kApplicationId);
  set_icon_from_install(window);

  if (screen_uses_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    // The title bar has to be in place before the window is realised, which happens further down
    // with the view.
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kTitle);
  }
  gtk_window_set_default_size(window, 1280, 720);

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->dart_entrypoint_arguments);
  FlView* view = fl_view_new(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, "#000000");
  fl_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  // The window takes over the view's floating reference. Being inside the window also lets
  // first_frame_cb find the toplevel to show.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Connected before the view is realised, since realising is what sets off the first frame. The
  // swapped form passes the application first and the view second.
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  // The window is still hidden, so nothing else would realise the view, and without a first frame
  // the window would stay hidden.
  gtk_widget_realize(GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));

  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(fl_view_get_engine(view));
  // Releases a channel left by an earlier activation whose window is gone.
  g_clear_object(&self->desktop_channel);
  self->desktop_channel = fl_method_channel_new(messenger, kChannelName, FL_METHOD_CODEC(codec));

  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// In the launching process: keep the arguments for the UI, become the primary instance or
// reach the one that is, and hand a page request to it.
static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments, int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  gchar** args = *arguments;
  // Skips the program name: {"korvane_app", "--page=home"} leaves {"--page=home"}. An empty list
  // is used as it is, so the pointer never moves past its end.
  gchar** after_name = (args != nullptr && args[0] != nullptr) ? args + 1 : args;
  g_strfreev(self->dart_entrypoint_arguments);
  self->dart_entrypoint_arguments = g_strdupv(after_name);

  g_autoptr(GError) error = nullptr;
  // Has to come before the remote check, which has a meaning only after registration. In the
  // primary instance this also runs startup.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  const gchar* page = nullptr;
  // The first match wins: "--page=a --page=b" yields "a". A bare "--page=" yields an empty string,
  // which still counts as a request.
  for (gchar** a = after_name; a != nullptr && *a != nullptr; ++a) {
    if (g_str_has_prefix(*a, kPagePrefix)) {
      page = *a + std::strlen(kPagePrefix);
      break;
    }
  }
  // Only a remote launch sends the action. In the primary the page stays among the stored
  // arguments and reaches the UI when the window is built.
  if (page != nullptr && g_application_get_is_remote(application)) {
    g_action_group_activate_action(G_ACTION_GROUP(application), "open-page", g_variant_new_string(page));
    *exit_status = 0;
    return TRUE;
  }

  // In a remote launch this is passed on to the primary, which raises its window.
  g_application_activate(application);
  *exit_status = 0;
  // TRUE says the command line is fully handled, so g_application_run does not process it again.
  return TRUE;
}

// Handler of "open-page" in the primary instance. A request that arrives before the window is
// built finds no channel and is dropped.
static void open_page_activated(GSimpleAction*, GVariant* parameter, gpointer user_data) {
  MyApplication* self = MY_APPLICATION(user_data);
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(self));
  // The window is raised before the channel is checked, so it comes forward even if the page
  // cannot be delivered.
  if (windows != nullptr) gtk_window_present(GTK_WINDOW(windows->data));
  if (self->desktop_channel == nullptr) return;
  g_autoptr(FlValue) page = fl_value_new_string(g_variant_get_string(parameter, nullptr));
  fl_method_channel_invoke_method(self->desktop_channel, "openPage", page, nullptr, nullptr, nullptr);
}

static void my_application_startup(GApplication* application) {
  // The parent's startup initialises GTK, so it runs before anything is added.
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
  // Takes one string, the page. Adding it during startup makes it available to other launches once
  // this instance is registered.
  g_autoptr(GSimpleAction) action = g_simple_action_new("open-page", G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(open_page_activated), application);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // Both fields are reset when released, so dispose can run again.
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  g_clear_object(&self->desktop_channel);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new(void) {
  // Set before GTK starts, because GTK takes the name it gives the desktop for its windows from
  // here.
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId, "flags",
                                     G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
