// The user-dirs.dirs lookup: any text gives nothing or an absolute path.
#include <korvane/daemon/user_dirs.hpp>

#include <cstdlib>
#include <string>

namespace ud = korvane::daemon::user_dirs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto path = ud::lookup("/home/u", text, "XDG_DOWNLOAD_DIR");
  if (path && (path->empty() || path->front() != '/')) std::abort();
  return 0;
}
