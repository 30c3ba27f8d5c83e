// The command-name table and the default command of each position.
#include <korvane/core/command.hpp>

#include <algorithm>

namespace korvane::core {
namespace {

template <size_t... I>
constexpr std::array<std::string_view, kLastCommandPosition + 1> name_table(std::index_sequence<I...>) {
  std::array<std::string_view, kLastCommandPosition + 1> names{};
  ((names[command_position_of_index(I)] = std::variant_alternative_t<I, CommandKind>::name), ...);
  return names;
}
constexpr auto kNames = name_table(std::make_index_sequence<kCommandKinds>{});

// Positions sorted by (length, bytes), so that a lookup compares only names of its length.
struct ByName {
  std::array<uint8_t, kCommandKinds> order{};
  ByName() {
    size_t n = 0;
    for (size_t p = 0; p <= kLastCommandPosition; ++p)
      if (!kNames[p].empty()) order[n++] = static_cast<uint8_t>(p);
    std::sort(order.begin(), order.end(), [](uint8_t a, uint8_t b) { return less(kNames[a], kNames[b]); });
  }
  static bool less(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

template <size_t... I>
std::optional<CoreCommand> make_default(size_t index, std::index_sequence<I...>) {
  std::optional<CoreCommand> out;
  ((index == I ? (out.emplace(std::variant_alternative_t<I, CommandKind>{}), 0) : 0), ...);
  return out;
}

}  // namespace

std::string_view command_name(uint8_t position) {
  return position <= kLastCommandPosition ? kNames[position] : std::string_view{};
}

std::optional<uint8_t> command_position(std::string_view name) {
  static const ByName table;
  auto it = std::lower_bound(table.order.begin(), table.order.end(), name,
                             [](uint8_t p, std::string_view n) { return ByName::less(kNames[p], n); });
  if (it == table.order.end() || kNames[*it] != name) return std::nullopt;
  return *it;
}

std::optional<CoreCommand> default_command(uint8_t position) {
  if (position == kUnusedCommandPosition || position > kLastCommandPosition) return std::nullopt;
  size_t index = position < kUnusedCommandPosition ? position : position - 1u;
  return make_default(index, std::make_index_sequence<kCommandKinds>{});
}

std::string_view CoreCommand::name() const { return kNames[declaration_index()]; }

std::optional<uint8_t> CoreCommand::match_name(std::string_view name) { return command_position(name); }

}  // namespace korvane::core
