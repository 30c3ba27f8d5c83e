// One side of an invitation pairing between two cores on their real components, each run by a
// process of its own inside a network namespace of its own (a veth pair joins the two). The side
// starts its core, gives the pairing commands as its script says and writes one line per step to
// a log in the run's shared folder, flushed at once so that a killed side leaves what it did.
// The folder also carries the invitation from the inviting side to the joining one, a file
// "ready-ROLE" once a side's core is ready, and the parent's requests: a file "decide-ROLE" lets a
// side that waits decide, "cancel-ROLE" has it cancel its attempt, "stop" ends a side that stays. Include it from one unit per binary, after kernel_cores.hpp.
#pragma once

#include "kernel_cores.hpp"

#include <base/bytes.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::kernel::testing {

enum class KillAt { never, words, committing };

struct SideScript {
  bool inviter = true;
  std::string folder;                          // shared by both sides and the parent
  std::vector<protocol::Capability> confirm;   // granted when the words show
  bool decide_at_once = true;                  // false: only once "decide-ROLE" exists
  KillAt kill = KillAt::never;                 // SIGKILL to itself at that point
  std::string invitation_file = "token";       // the joining side accepts what this file holds
  bool await_joiner = false;                   // the inviting side creates once the joiner is ready
  // After a completed pairing the side stays until "stop" exists: it logs "reachable" once its
  // core publishes the paired device as reachable (a live path in the reachability snapshot, the
  // view its users see), "clipboard TEXT" for each post that
  // arrives; the inviting side posts "copied after pairing" once reachable, and again every 2 s
  // (a post is refused until the new conversation is set up), unless it offers a file.
  bool stay = false;
  // The inviting side offers this file to the paired device at once when its pairing completes
  // ("offered" logged right after the command went out); a side given `accept_into` accepts every
  // file offered to it into that folder and logs "offer NAME", then "landed PATH" or "transfer
  // failed".
  std::string offer;
  std::string accept_into;
  std::chrono::milliseconds slice{5};          // how long the core's context runs between looks
  std::chrono::seconds limit{150};

  std::string role() const { return inviter ? "inviter" : "joiner"; }
  std::string path(const std::string& name) const { return folder + "/" + name; }
};

// Microseconds on the monotonic clock, which every namespace shares.
inline long long monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void write_atomically(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(path + ".tmp", path);
}

inline std::string codes(const std::vector<protocol::Capability>& list) {
  std::string out;
  for (auto c : list) out += std::to_string(protocol::capability_code(c)) + ",";
  return out.empty() ? "-" : out;
}

// Runs one side to its end inside the calling process: 0 once its attempt ended (completed or
// failed) and its core stopped, 2 when the limit passed first. Meant for a forked child whose
// `core` was constructed, never started, before the fork.
inline int run_side(CoreOnComponents& core, const SideScript& s) {
  namespace ev = core::events;
  core.io.notify_fork(asio::execution_context::fork_child);
  FILE* log = std::fopen(s.path("log-" + s.role()).c_str(), "w");
  if (log == nullptr) return 3;
  auto line = [&](const std::string& text) {
    std::fprintf(log, "%lld %s\n", monotonic_us(), text.c_str());
    std::fflush(log);
  };
  core.start();
  if (!core.handle) return 4;
  core.send(core::cmd::Initialize{});
  core.send(core::cmd::SetAppForeground{true});

  bool ready = false, asked = false, ended = false, stopped = false, cancelled = false;
  std::optional<core::Uuid> session, waiting;  // waiting: words shown, decision held back
  std::optional<protocol::DeviceId> paired;
  bool reached = false;
  std::optional<std::chrono::steady_clock::time_point> posted;
  auto decide = [&](const core::Uuid& id) {
    line("decide");
    core.send(core::cmd::DecidePairing{id, core::PairingDecision::confirm, s.confirm});
  };
  auto note = [&](const core::CoreEvent& e) {
    if (std::holds_alternative<ev::Ready>(e)) {
      ready = true;
      line("ready");
      write_atomically(s.path("ready-" + s.role()), "");
    } else if (std::holds_alternative<ev::Stopped>(e)) {
      stopped = true;
    } else if (auto* err = std::get_if<ev::Error>(&e)) {
      line("error " + std::string(core::error_text(err->code)));
    } else if (auto* r = std::get_if<ev::PairingInviteReady>(&e)) {
      session = r->session_id;
      // The token is in place before the line that tells the test to read it.
      write_atomically(s.path("token"), r->qr_token);
      line("invite " + std::to_string(r->expires_at_ms));
    } else if (auto* st = std::get_if<ev::PairingStateChanged>(&e)) {
      session = st->session_id;
      line("state " + std::to_string(int(st->state)));
      if (st->state == core::PairingState::committing && s.kill == KillAt::committing) kill(getpid(), SIGKILL);
    } else if (auto* w = std::get_if<ev::PairingSasReady>(&e)) {
      session = w->session_id;
      std::string words;
      for (const auto& word : w->display.words) words += word + " ";
      line("words " + words + w->display.decimal);
      if (s.kill == KillAt::words) kill(getpid(), SIGKILL);
      if (s.decide_at_once)
        decide(w->session_id);
      else
        waiting = w->session_id;
    } else if (auto* c = std::get_if<ev::PairingCompleted>(&e)) {
      const auto& d = c->trusted_device;
      line("completed " + base::hex_encode(base::ByteView(d.device_id.data(), d.device_id.size())) + " " +
           codes(d.outbound_capabilities) + " " + codes(d.inbound_capabilities));
      paired = d.device_id;
      ended = true;
      if (s.inviter && !s.offer.empty()) {
        core.send(core::cmd::OfferFile{s.offer, {d.device_id}});
        line("offered");
      }
    } else if (auto* snapshot = std::get_if<ev::ReachabilitySnapshot>(&e)) {
      if (s.stay && paired && !reached && connected(reach_of(*snapshot, *paired))) {
        reached = true;
        line("reachable");
      }
    } else if (auto* clip = std::get_if<ev::ClipboardReceived>(&e)) {
      line("clipboard " + clip->entry.text);
    } else if (auto* o = std::get_if<ev::FileOfferReceived>(&e)) {
      line("offer " + o->file_name);
      if (!s.accept_into.empty()) core.send(core::cmd::AcceptFileOffer{o->transfer_id, s.accept_into});
    } else if (auto* landed = std::get_if<ev::FileTransferCompleted>(&e)) {
      line("landed " + landed->path);
    } else if (std::holds_alternative<ev::FileTransferFailed>(e)) {
      line("transfer failed");
    } else if (auto* f = std::get_if<ev::PairingFailed>(&e)) {
      line("failed " + std::to_string(int(f->reason)));
      ended = true;
    }
  };

  const auto end = std::chrono::steady_clock::now() + s.limit;
  bool shutting_down = false;
  while (std::chrono::steady_clock::now() < end) {
    core.io.run_for(s.slice);
    core.drain(note);
    if (stopped) {
      line("stopped");
      std::fclose(log);
      return 0;
    }
    if (s.stay && s.inviter && s.offer.empty() && reached && (!posted || std::chrono::steady_clock::now() - *posted >= std::chrono::seconds(2))) {
      posted = std::chrono::steady_clock::now();
      core.send(core::cmd::PostClipboard{"copied after pairing", false});
    }
    if (ended && !shutting_down && (!s.stay || !paired || std::filesystem::exists(s.path("stop")))) {
      shutting_down = true;
      core.send(core::cmd::Shutdown{});
    }
    if (!ready || ended) continue;
    if (!asked) {
      if (s.inviter) {
        if (s.await_joiner && !std::filesystem::exists(s.path("ready-joiner"))) continue;
        asked = true;
        line("create");
        core.send(core::cmd::CreatePairingInvite{});
      } else if (std::filesystem::exists(s.path(s.invitation_file))) {
        asked = true;
        line("accept");
        core.send(core::cmd::AcceptPairingInvite{read_all(s.path(s.invitation_file))});
      }
    }
    if (waiting && std::filesystem::exists(s.path("decide-" + s.role()))) {
      decide(*waiting);
      waiting.reset();
    }
    if (session && !cancelled && std::filesystem::exists(s.path("cancel-" + s.role()))) {
      cancelled = true;
      line("cancel");
      core.send(core::cmd::CancelPairing{*session});
    }
  }
  line("limit");
  std::fclose(log);
  return 2;
}

// The log a side wrote: each line's time (microseconds) and the rest of the line.
struct LogLine {
  long long us = 0;
  std::string text;
};
inline std::vector<LogLine> read_log(const std::string& path) {
  std::vector<LogLine> out;
  std::istringstream in(read_all(path));
  for (std::string l; std::getline(in, l);) {
    auto space = l.find(' ');
    if (space == std::string::npos) continue;
    out.push_back({std::stoll(l.substr(0, space)), l.substr(space + 1)});
  }
  return out;
}
// The first line that starts with `prefix`, if any.
inline const LogLine* find_line(const std::vector<LogLine>& log, const std::string& prefix) {
  for (const auto& l : log)
    if (l.text.rfind(prefix, 0) == 0) return &l;
  return nullptr;
}

}  // namespace korvane::kernel::testing
