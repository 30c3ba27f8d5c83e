// Table rows for the decoder: an operation (or none, for the reading without the operation
// check), a payload, and the command expected or nothing for a refusal with 7.
#pragma once

#include <korvane/daemon/command_json.hpp>

#include "command_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::daemon::test {

inline constexpr int kNoOperation = -1;

struct Case {
  int operation;  // kNoOperation: read_command
  std::string payload;
  std::optional<core::CoreCommand> want;  // nothing: refused with 7
};

// The object operation that carries a command kind.
template <class C>
int op() {
  auto ops = command_operations(C::position);
  return ops.empty() ? 255 : ops[0].operation;
}

inline void check(const Case& c) {
  auto got = c.operation == kNoOperation ? read_command(c.payload)
                                         : decode_command(static_cast<uint8_t>(c.operation), c.payload);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << "refused: " << c.payload << " on " << c.operation;
    EXPECT_TRUE(got.value() == *c.want) << "decoded otherwise: " << c.payload << " as " << write_command(got.value());
  } else {
    ASSERT_FALSE(got.has_value()) << "accepted: " << c.payload << " on " << c.operation << " as "
                                  << write_command(got.value());
    EXPECT_EQ(got.error(), kInvalidRequest);
  }
}

inline void check_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 200));
    check(c);
  }
}

}  // namespace korvane::daemon::test
