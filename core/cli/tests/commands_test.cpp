#include <korvane/cli/commands.hpp>
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
