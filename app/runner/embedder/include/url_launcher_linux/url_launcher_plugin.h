// Stand-in for the URL-opening plugin: registering it only records its name.
#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS
void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);
G_END_DECLS
