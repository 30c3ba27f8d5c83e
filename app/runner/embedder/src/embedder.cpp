// The stand-in embedder's objects. See flutter_linux.h for what it does and does not do.
#include <flutter_linux/flutter_linux.h>

#include <string>

#include "log.hpp"

// ---- FlDartProject

struct _FlDartProject {
  // The parent struct has to come first, because GObject casts treat a pointer to the instance as
  // a pointer to its parent.
  GObject parent_instance;
  // Owned NULL-terminated copy. It is NULL until arguments are set, since g_object_new hands out
  // zeroed memory and the init function leaves it alone.
  gchar** entrypoint_arguments;
};

G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)

static void fl_dart_project_finalize(GObject* object) {
  // g_strfreev accepts NULL, so a project that never got arguments goes through the same path.
  g_strfreev(FL_DART_PROJECT(object)->entrypoint_arguments);
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

static void fl_dart_project_init(FlDartProject*) {}

FlDartProject* fl_dart_project_new(void) {
  return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr));
}

void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(project));
  g_strfreev(project->entrypoint_arguments);
  // g_strdupv returns NULL for NULL, so passing no array clears arguments set earlier.
  project->entrypoint_arguments = g_strdupv(argv);
}

// ---- FlBinaryMessenger and FlEngine

struct _FlBinaryMessenger {
  GObject parent_instance;
};

G_DEFINE_TYPE(FlBinaryMessenger, fl_binary_messenger, G_TYPE_OBJECT)

static void fl_binary_messenger_class_init(FlBinaryMessengerClass*) {}
static void fl_binary_messenger_init(FlBinaryMessenger*) {}

struct _FlEngine {
  GObject parent_instance;
  FlBinaryMessenger* messenger;
};

G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_engine_dispose(GObject* object) {
  // Dispose can run more than once. g_clear_object also resets the pointer, so the reference is
  // dropped a single time.
  g_clear_object(&FL_ENGINE(object)->messenger);
  G_OBJECT_CLASS(fl_engine_parent_class)->dispose(object);
}

static void fl_engine_class_init(FlEngineClass* klass) { G_OBJECT_CLASS(klass)->dispose = fl_engine_dispose; }

static void fl_engine_init(FlEngine* self) {
  // Created together with the engine, so a messenger is there as soon as the engine is.
  self->messenger = FL_BINARY_MESSENGER(g_object_new(fl_binary_messenger_get_type(), nullptr));
}

FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine) {
  g_return_val_if_fail(FL_IS_ENGINE(engine), nullptr);
  // Borrowed from the engine. A caller that keeps it takes its own reference, as
  // fl_method_channel_new does.
  return engine->messenger;
}

// ---- FlPluginRegistrar and FlPluginRegistry

struct _FlPluginRegistrar {
  GObject parent_instance;
};

G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass*) {}
static void fl_plugin_registrar_init(FlPluginRegistrar*) {}

G_DEFINE_INTERFACE(FlPluginRegistry, fl_plugin_registry, G_TYPE_OBJECT)

static void fl_plugin_registry_default_init(FlPluginRegistryInterface*) {}

FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry, const gchar* name) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRY(registry), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  // Goes through the interface table of the object's own class. For an FlView that ends in
  // fl_view_get_registrar_for_plugin, whose new reference passes to the caller.
  return FL_PLUGIN_REGISTRY_GET_IFACE(registry)->get_registrar_for_plugin(registry, name);
}

// ---- FlView

struct _FlView {
  GtkDrawingArea parent_instance;
  FlDartProject* project;
  FlEngine* engine;
  GdkRGBA background;
  // Id of the queued idle callback, 0 when none is waiting.
  guint first_frame_source;
  gboolean first_frame_sent;
};

// Declared ahead because the type definition below refers to it.
static void fl_view_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_DRAWING_AREA,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(), fl_view_registry_iface_init))

static guint first_frame_signal;

// Makes a fresh registrar for each request, even for a name asked for before. The name goes to the
// log and is not kept.
static FlPluginRegistrar* fl_view_get_registrar_for_plugin(FlPluginRegistry*, const gchar* name) {
  embedder::log_event({"registrar", name});
  return FL_PLUGIN_REGISTRAR(g_object_new(fl_plugin_registrar_get_type(), nullptr));
}

static void fl_view_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = fl_view_get_registrar_for_plugin;
}

// The runtime would report its first frame once it has drawn into the realised view; the
// stand-in reports it from the main loop's next idle turn.
static gboolean fl_view_send_first_frame(gpointer data) {
  FlView* self = FL_VIEW(data);
  // The source disappears once this function returns G_SOURCE_REMOVE. With the id left in place,
  // dispose would later try to remove a source that no longer exists.
  self->first_frame_source = 0;
  // Set before the signal goes out, so a handler that causes the view to be realised again does
  // not queue a second frame.
  self->first_frame_sent = TRUE;
  embedder::log_event({"first-frame"});
  g_signal_emit(self, first_frame_signal, 0);
  return G_SOURCE_REMOVE;
}

// Logs the start of the entry point and queues the first frame. It reads the project without a
// check, so the view must come from fl_view_new, which sets it. The arguments "--page=a" and "-v"
// are logged as the single field "--page=a -v"; no arguments give an empty field.
static void fl_view_realize(GtkWidget* widget) {
  // The parent goes first because it creates the window the widget draws into.
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  FlView* self = FL_VIEW(widget);
  std::string arguments;
  if (self->project->entrypoint_arguments != nullptr) {
    for (gchar** a = self->project->entrypoint_arguments; *a != nullptr; ++a) {
      if (!arguments.empty()) arguments += ' ';
      arguments += *a;
    }
  }
  // The engine starts the project's entry point with its arguments once it has a surface.
  embedder::log_event({"run", arguments});
  // A view can be realised again after being unrealised. The flag covers a frame already reported
  // and the id covers one still queued, so "first-frame" is sent once per view although "run" is
  // logged at each realisation.
  if (!self->first_frame_sent && self->first_frame_source == 0) {
    // The source holds a bare pointer and no reference to the view, which is why dispose has to
    // remove it.
    self->first_frame_source = g_idle_add(fl_view_send_first_frame, self);
  }
}

static void fl_view_map(GtkWidget* widget) {
  GTK_WIDGET_CLASS(fl_view_parent_class)->map(widget);
  embedder::log_event({"view-mapped"});
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  // FALSE lets the draw signal carry on to its other handlers.
  return FALSE;
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  // A callback still queued here would run on a view that is going away, so it is cancelled before
  // the fields are released.
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  g_clear_object(&self->engine);
  g_clear_object(&self->project);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  GTK_WIDGET_CLASS(klass)->map = fl_view_map;
  GTK_WIDGET_CLASS(klass)->draw = fl_view_draw;
  // The zero class offset means there is no default handler: the signal reaches connected
  // callbacks only.
  first_frame_signal = g_signal_new("first-frame", fl_view_get_type(), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                    nullptr, G_TYPE_NONE, 0);
}

static void fl_view_init(FlView* self) {
  // Opaque black until fl_view_set_background_color is called.
  self->background = GdkRGBA{0, 0, 0, 1};
  // Drawing areas do not take the focus by default, and the runner's gtk_widget_grab_focus call
  // relies on this.
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

// Returns a floating reference, as widget constructors do; the container the view is added to
// takes it over. The view holds its own reference to the project, so the caller may release its
// own straight away.
FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  FlView* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  self->engine = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  return self;
}

void fl_view_set_background_color(FlView* view, const GdkRGBA* color) {
  g_return_if_fail(FL_IS_VIEW(view));
  g_return_if_fail(color != nullptr);
  // Copied by value, so the caller's colour can live on the stack.
  view->background = *color;
  g_autofree gchar* text = gdk_rgba_to_string(color);
  embedder::log_event({"background", text});
  // Storing the colour changes nothing on screen; the redraw makes fl_view_draw paint with it.
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

FlEngine* fl_view_get_engine(FlView* view) {
  g_return_val_if_fail(FL_IS_VIEW(view), nullptr);
  return view->engine;
}

// ---- FlValue

struct _FlValue {
  // Changed only by atomic operations after creation; the value starts with one reference, owned
  // by whoever created it.
  gint ref_count;
  gchar* string;
};

FlValue* fl_value_new_string(const gchar* value) {
  FlValue* v = g_new0(FlValue, 1);
  v->ref_count = 1;
  // NULL is stored as an empty string, so fl_value_get_string has a string to return for every
  // value made here.
  v->string = g_strdup(value != nullptr ? value : "");
  return v;
}

FlValue* fl_value_ref(FlValue* value) {
  g_atomic_int_inc(&value->ref_count);
  return value;
}

void fl_value_unref(FlValue* value) {
  if (value == nullptr) return;
  // Whoever drops the last reference frees both string and value. With a count of 2, the first
  // call leaves 1 and frees nothing; the second reaches 0.
  if (g_atomic_int_dec_and_test(&value->ref_count)) {
    g_free(value->string);
    g_free(value);
  }
}

// Borrowed: the text is valid only while a reference to the value is held.
const gchar* fl_value_get_string(FlValue* value) { return value->string; }

// ---- Codecs

G_DEFINE_TYPE(FlMethodCodec, fl_method_codec, G_TYPE_OBJECT)

static void fl_method_codec_class_init(FlMethodCodecClass* klass) { klass->name = "none"; }
static void fl_method_codec_init(FlMethodCodec*) {}

struct _FlStandardMethodCodec {
  FlMethodCodec parent_instance;
};

G_DEFINE_TYPE(FlStandardMethodCodec, fl_standard_method_codec, fl_method_codec_get_type())

static void fl_standard_method_codec_class_init(FlStandardMethodCodecClass* klass) {
  // A derived class starts as a copy of its parent's class, so the name would read "none" without
  // this line. It is what fl_method_channel_new logs for the codec.
  FL_METHOD_CODEC_CLASS(klass)->name = "standard";
}
static void fl_standard_method_codec_init(FlStandardMethodCodec*) {}

FlStandardMethodCodec* fl_standard_method_codec_new(void) {
  return FL_STANDARD_METHOD_CODEC(g_object_new(fl_standard_method_codec_get_type(), nullptr));
}

// ---- FlMethodChannel

struct _FlMethodChannel {
  GObject parent_instance;
  // The channel owns a reference to the messenger and to the codec, and its own copy of the name.
  FlBinaryMessenger* messenger;
  FlMethodCodec* codec;
  gchar* name;
};

G_DEFINE_TYPE(FlMethodChannel, fl_method_channel, G_TYPE_OBJECT)

static void fl_method_channel_dispose(GObject* object) {
  FlMethodChannel* self = FL_METHOD_CHANNEL(object);
  // Each field is reset as it is released, so a repeated dispose finds NULL and does nothing more.
  g_clear_object(&self->messenger);
  g_clear_object(&self->codec);
  g_clear_pointer(&self->name, g_free);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->dispose(object);
}

static void fl_method_channel_class_init(FlMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_channel_dispose;
}
static void fl_method_channel_init(FlMethodChannel*) {}

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name, FlMethodCodec* codec) {
  // The arguments are checked before the object is created, so a rejected call returns NULL with
  // nothing to release and nothing logged.
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec), nullptr);
  FlMethodChannel* self = FL_METHOD_CHANNEL(g_object_new(fl_method_channel_get_type(), nullptr));
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  self->codec = FL_METHOD_CODEC(g_object_ref(codec));
  self->name = g_strdup(name);
  embedder::log_event({"channel", name, FL_METHOD_CODEC_GET_CLASS(codec)->name});
  return self;
}

// Records the call and carries no reply. A missing argument is logged as an empty field, the same
// as an empty string. The messenger plays no part.
void fl_method_channel_invoke_method(FlMethodChannel* channel, const gchar* method, FlValue* args,
                                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(channel));
  g_return_if_fail(method != nullptr);
  embedder::log_event({"invokeMethod", channel->name, method, args != nullptr ? fl_value_get_string(args) : ""});
  // A task is needed only to tell a callback. Without one the call ends at the log line.
  if (callback != nullptr) {
    GTask* task = g_task_new(channel, cancellable, callback, user_data);
    // The result is delivered through the main context, not from inside this call, so the callback
    // runs after the caller has continued.
    g_task_return_boolean(task, TRUE);
    // The task keeps itself alive until its callback has run, so the local reference can go now.
    g_object_unref(task);
  }
}
