#include "wire.hpp"
#include <gtest/gtest.h>
TEST(Wire, Placeholder) { SUCCEED(); }
