// Which local IPC operation carries which command.
#include <korvane/daemon/command_json.hpp>

#include <algorithm>
#include <array>

namespace korvane::daemon {
namespace {

// Ties one command position to one operation. A command that several operations carry has one row
// for each.
struct Row {
  uint8_t command;
  CommandOperation operation;
};

// In command order; decide_pairing's "confirm" operation comes before its other one.
constexpr Row kRows[] = {
    {3, {2, 3, true}},
    {4, {3, 4, false}},
    {5, {4, 5, false}},
    {5, {5, 6, false}},
    {6, {6, 15, false}},
    {7, {15, 22, false}},
    {8, {16, 23, false}},
    {9, {17, 24, true}},
    {10, {18, 25, false}},
    {11, {19, 26, false}},
    {13, {20, 27, false}},
    {14, {21, 28, true}},
    {15, {67, 76, false}},
    {16, {68, 77, false}},
    {17, {58, 67, false}},
    {18, {59, 68, false}},
    {19, {60, 69, false}},
    {20, {61, 70, false}},
    {21, {75, 84, false}},
    {22, {76, 85, false}},
    {24, {7, 16, false}},
    {25, {70, 79, false}},
    {26, {34, 41, false}},
    {27, {35, 42, false}},
    {28, {37, 44, false}},
    {29, {38, 45, false}},
    {30, {71, 80, false}},
    {34, {39, 46, false}},
    {36, {40, 47, false}},
    {38, {41, 48, false}},
    {39, {72, 81, false}},
    {41, {42, 49, false}},
    {43, {65, 74, false}},
    {45, {66, 75, false}},
    {46, {73, 82, false}},
    {50, {43, 50, false}},
    {52, {44, 51, false}},
    {53, {74, 83, false}},
    {56, {46, 53, false}},
    {58, {48, 55, false}},
    {59, {53, 60, false}},
    {60, {54, 61, false}},
    {61, {55, 62, false}},
    {62, {56, 63, false}},
    {63, {57, 64, false}},
    {75, {49, 56, false}},
    {76, {50, 57, false}},
    {77, {51, 58, false}},
    {78, {52, 59, false}},
    {80, {36, 43, false}},
    {81, {62, 71, false}},
    {82, {63, 72, false}},
    {84, {22, 29, false}},
    {85, {8, 7, true}},
    {86, {23, 30, false}},
    {87, {24, 31, false}},
    {88, {25, 32, false}},
    {89, {26, 33, true}},
    {90, {33, 40, false}},
    {91, {27, 34, false}},
    {92, {28, 35, false}},
    {93, {10, 17, false}},
    {94, {9, 8, false}},
    {95, {32, 39, false}},
    {96, {69, 78, false}},
    {97, {29, 36, false}},
    {98, {47, 54, false}},
    {99, {30, 37, false}},
    {100, {31, 38, false}},
    {101, {12, 18, false}},
    {102, {13, 19, false}},
};

}  // namespace

// Returns the operations of a command as a slice of a table built on the first call; its static
// storage keeps the span valid afterwards. A slice is a start and a count, so rows of one command
// must stand next to each other in kRows. For position 5 the rows at indexes 2 and 3 give first =
// 2 and count = 2.
std::span<const CommandOperation> command_operations(uint8_t position) {
  static const auto table = [] {
    // Indexed by command position, so no row may name a position above kLastCommandPosition.
    std::array<std::pair<size_t, size_t>, core::kLastCommandPosition + 1> spans{};
    for (size_t i = 0; i < std::size(kRows); ++i) {
      auto& s = spans[kRows[i].command];
      // A count of zero marks the first row seen for this command, the only one that sets the
      // start.
      if (s.second == 0) s.first = i;
      s.second++;
    }
    std::array<CommandOperation, std::size(kRows)> ops{};
    // Copied without the command numbers, so that the operations lie side by side as a span
    // requires.
    for (size_t i = 0; i < std::size(kRows); ++i) ops[i] = kRows[i].operation;
    return std::pair{spans, ops};
  }();
  if (position > core::kLastCommandPosition) return {};
  // A position without a row, such as 12, has a count of 0 and gives an empty span.
  auto [first, count] = table.first[position];
  return std::span<const CommandOperation>(table.second.data() + first, count);
}

// The reverse lookup: the first matching row wins, so an operation number should appear in one row
// only. An unlisted number gives nothing.
std::optional<uint8_t> operation_command(uint8_t operation) {
  for (const auto& r : kRows)
    if (r.operation.operation == operation) return r.command;
  return std::nullopt;
}

}  // namespace korvane::daemon
