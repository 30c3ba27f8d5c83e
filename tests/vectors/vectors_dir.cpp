// The one unit that carries the vector folder's path, given by the build: the tests that read
// vectors then compile alike wherever the tree lies, so a clone or another worktree takes them
// from the compiler cache.
#include "vectors_dir.hpp"

namespace korvane_test {

std::string vectors_file(const std::string& path) { return std::string(KORVANE_VECTORS_DIR) + "/" + path; }

}  // namespace korvane_test
