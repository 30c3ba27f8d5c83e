// Registers the UI plugins with the view's registry.
#pragma once

#include <flutter_linux/flutter_linux.h>

void fl_register_plugins(FlPluginRegistry* registry);
