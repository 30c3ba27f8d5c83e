// The user-dirs.dirs lookup: any text gives nothing or an absolute path.
#include <base/user_dirs.hpp>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto path = base::user_dirs::lookup("/home/u", text, "XDG_DOWNLOAD_DIR");
  if (path && (path->empty() || path->front() != '/')) std::abort();
  return 0;
}
