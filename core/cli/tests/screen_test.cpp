#include <korvane/cli/commands.hpp>
#include <gtest/gtest.h>
TEST(Placeholder2, Builds) {}
