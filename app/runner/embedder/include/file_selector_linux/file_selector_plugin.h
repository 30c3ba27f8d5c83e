// Stand-in for the file-chooser plugin: registering it only records its name.
#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS
void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar);
G_END_DECLS
