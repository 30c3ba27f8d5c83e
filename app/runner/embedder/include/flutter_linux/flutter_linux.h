// Stand-in for the UI runtime's Linux embedder: the calls the desktop runner makes, with the
// same names and shapes. It hosts no runtime: the view draws its background colour and reports
// its first frame once realised, and the method channel writes every call it is asked to make to
// the file named by KORVANE_EMBEDDER_LOG, one line per event, so that tests can follow what the
// runner asked of the embedder.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

G_BEGIN_DECLS

// The Dart project: what the runtime runs, with the arguments of its entry point.
G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)
FlDartProject* fl_dart_project_new(void);
// Copies the NULL-terminated array argv (NULL means none).
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);

// The engine's channel to the runtime.
G_DECLARE_FINAL_TYPE(FlBinaryMessenger, fl_binary_messenger, FL, BINARY_MESSENGER, GObject)

// The engine behind a view.
G_DECLARE_FINAL_TYPE(FlEngine, fl_engine, FL, ENGINE, GObject)
FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine);

// What a plugin registers itself with.
G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)

// Hands out one registrar per plugin name.
G_DECLARE_INTERFACE(FlPluginRegistry, fl_plugin_registry, FL, PLUGIN_REGISTRY, GObject)
struct _FlPluginRegistryInterface {
  GTypeInterface g_iface;
  FlPluginRegistrar* (*get_registrar_for_plugin)(FlPluginRegistry* registry, const gchar* name);
};
// Returns a new reference.
FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry, const gchar* name);

// The widget that shows the runtime. Signal "first-frame" (no arguments) once the first frame is
// drawn.
G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkDrawingArea)
FlView* fl_view_new(FlDartProject* project);
void fl_view_set_background_color(FlView* view, const GdkRGBA* color);
// Borrowed; lives as long as the view.
FlEngine* fl_view_get_engine(FlView* view);

// Message values: only what the runner sends, a string.
typedef struct _FlValue FlValue;
FlValue* fl_value_new_string(const gchar* value);
FlValue* fl_value_ref(FlValue* value);
void fl_value_unref(FlValue* value);
const gchar* fl_value_get_string(FlValue* value);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(FlValue, fl_value_unref)

// Method codecs.
G_DECLARE_DERIVABLE_TYPE(FlMethodCodec, fl_method_codec, FL, METHOD_CODEC, GObject)
struct _FlMethodCodecClass {
  GObjectClass parent_class;
  const gchar* name;
};
G_DECLARE_FINAL_TYPE(FlStandardMethodCodec, fl_standard_method_codec, FL, STANDARD_METHOD_CODEC, FlMethodCodec)
FlStandardMethodCodec* fl_standard_method_codec_new(void);

// A named method channel over a messenger.
G_DECLARE_FINAL_TYPE(FlMethodChannel, fl_method_channel, FL, METHOD_CHANNEL, GObject)
FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name, FlMethodCodec* codec);
// Sends the call; callback (optional) is told once it has been handed on.
void fl_method_channel_invoke_method(FlMethodChannel* channel, const gchar* method, FlValue* args,
                                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data);

G_END_DECLS
