#include "generated_plugin_registrant.hpp"

#include <file_selector_linux/file_selector_plugin.h>
#include <url_launcher_linux/url_launcher_plugin.h>

// The crash-reporting plugin registers nothing natively on Linux: its registration is this empty
// function of the program's own.
extern "C" void sentry_flutter_plugin_register_with_registrar(FlPluginRegistrar*) {}

void fl_register_plugins(FlPluginRegistry* registry) {
  g_autoptr(FlPluginRegistrar) file_selector = fl_plugin_registry_get_registrar_for_plugin(registry, "FileSelectorPlugin");
  file_selector_plugin_register_with_registrar(file_selector);
  g_autoptr(FlPluginRegistrar) sentry = fl_plugin_registry_get_registrar_for_plugin(registry, "SentryFlutterPlugin");
  sentry_flutter_plugin_register_with_registrar(sentry);
  g_autoptr(FlPluginRegistrar) url_launcher = fl_plugin_registry_get_registrar_for_plugin(registry, "UrlLauncherPlugin");
  url_launcher_plugin_register_with_registrar(url_launcher);
}
