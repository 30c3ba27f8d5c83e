// The two UI plugins of the stand-in: registering one records its name.
#include <file_selector_linux/file_selector_plugin.h>
#include <url_launcher_linux/url_launcher_plugin.h>

#include "log.hpp"

void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
  embedder::log_event({"plugin", "FileSelectorPlugin"});
}

void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
  embedder::log_event({"plugin", "UrlLauncherPlugin"});
}
