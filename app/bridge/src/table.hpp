// The function table: every id the UI may call, the kinds of its arguments in buffer order, the
// kind of its result, the command it forwards and the wire number of its local IPC operation,
// with the prefix of its error texts.
#pragma once

#include "post.hpp"
#include "pool.hpp"
#include "wire.hpp"

#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::bridge {

enum class Arg : uint8_t { Text, Bytes, Bool, U16, U32, U64, OptText, OptU32, OptBool, TextList, Cap, CapList, Decision, Port };
enum class Result : uint8_t { Unit, Text, Bytes, Core, Count };

struct ArgSpec {
  Arg kind;
  std::string_view field;  // the command field it fills, empty when it fills none by that name
};

struct Row {
  int32_t id;
  std::string_view name;
  bool handle;
  std::vector<ArgSpec> args;
  Result result;
  std::string_view command;  // the forwarded command, empty when the call forwards none
  uint16_t wire;             // the local IPC operation's wire number, 0 when none (or several)
  std::string_view prefix;   // the error text prefix
};

// The row of an id; none for ids without a call (0, 6, negative, above 116).
const Row* find_row(int32_t id);
std::span<const Row> rows();

// A list of capability indices.
struct Caps {
  std::vector<uint8_t> list;
};
using Value = std::variant<std::string, Bytes, bool, uint64_t, std::optional<std::string>, std::optional<uint32_t>,
                           std::optional<bool>, std::vector<std::string>, Caps, StreamHandle>;

// Reads one argument of the given kind (a capability list is a vector of indices; one
// capability and a decision are uint64 values; integers of every width are uint64).
Value read_arg(Cursor& cursor, Arg kind);

// Gives the UI count carried by a decoded handle back exactly once, when it goes.
class HandleCount {
 public:
  HandleCount() = default;
  explicit HandleCount(uint64_t handle) : handle_(handle) {}
  HandleCount(HandleCount&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  HandleCount& operator=(HandleCount&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
  }
  ~HandleCount() { reset(); }
  void reset() {
    if (handle_ != 0) handle_pool::release(std::exchange(handle_, 0));
  }
  uint64_t handle() const { return handle_; }

 private:
  uint64_t handle_ = 0;
};

// One decoded call on its way to a worker.
struct Job {
  const Row* row = nullptr;
  int64_t port = 0;
  CellRef cell;  // null for the calls without a handle
  HandleCount count;
  std::vector<Value> args;
  // Set by an operation that hands its reply to a task of its own: the worker posts nothing.
  bool deferred = false;

  const std::string& text(size_t i) const { return std::get<std::string>(args.at(i)); }
  const Bytes& bytes(size_t i) const { return std::get<Bytes>(args.at(i)); }
  bool flag(size_t i) const { return std::get<bool>(args.at(i)); }
  uint64_t number(size_t i) const { return std::get<uint64_t>(args.at(i)); }
  const StreamHandle& stream(size_t i) const { return std::get<StreamHandle>(args.at(i)); }
};

// The operations, run on a worker with the cell's read lock held (for calls with a handle).
// The answer is the whole reply; a thrown exception becomes a panic reply.
Writer run_operation(Job& job);
// The synchronous id 3 on a core object.
uint32_t active_probes(BridgeCore& core);
// The size hint of a core object in the initialisation reply.
size_t core_object_size();

}  // namespace korvane::bridge
