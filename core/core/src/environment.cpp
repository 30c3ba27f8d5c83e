// The system environment of the runtime.
#include <korvane/core/context.hpp>
#include <korvane/core/service_helpers.hpp>

namespace korvane::core {

Environment default_environment() {
  Environment env;
  env.overlay_address = [] { return service::overlay_address(); };
  return env;
}

}  // namespace korvane::core
