// Where the published test vectors of tests/vectors lie, for the tests that read them.
#pragma once

#include <string>

namespace korvane_test {

// The folder tests/vectors of this tree; `path` names a file in it ("mls/welcome.json").
std::string vectors_file(const std::string& path);

}  // namespace korvane_test
