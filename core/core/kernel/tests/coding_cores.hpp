// Two cores seeded as a paired phone and desktop for the coding service: both understand coding
// sessions and the desktop granted the phone coding sessions. The phone's client is Node's crypto
// (a P-256 key, DER signatures); it signs what the phone is handed. Include it from one unit per
// binary.
#pragma once

#include "kernel_cores.hpp"
#include "pairing_seed.hpp"
#include "../../services/unlock/tests/node_signer.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

#include <string>
#include <string_view>

namespace korvane::kernel::testing {

// A logging core with what the coding tests read from its events.
struct CodingCore : LoggingCore {
  std::optional<core::events::CodingViewChanged> view() const {
    auto changed = all<core::events::CodingViewChanged>();
    if (changed.empty()) return std::nullopt;
    return changed.back();
  }
  // The states the view went through, as their numbers.
  std::string states() const {
    std::string out;
    for (const auto& v : all<core::events::CodingViewChanged>()) out += std::to_string(int(v.state)) + " ";
    return out;
  }
  // Every output byte published, in order.
  std::string output() const {
    std::string out;
    for (const auto& o : all<core::events::CodingOutput>()) out.append(o.bytes.begin(), o.bytes.end());
    return out;
  }
  // The newest session list shown, empty before the first.
  std::vector<core::CodingSessionView> sessions() const {
    auto lists = all<core::events::CodingSessionsChanged>();
    if (lists.empty()) return {};
    return lists.back().sessions;
  }
};

// Both cores' turns are short: the terminal stream's reads and writes hop between them.
template <class Pred>
bool run_coding(CodingCore& a, CodingCore& b, std::chrono::seconds limit, Pred done) {
  return run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

inline std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(crypto::sha256(base::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// Seeds both stores as a pair before their cores start; ids[0] is the phone, ids[1] the desktop.
// Empty on success, else what failed.
inline std::string seed_coding_pair(CodingCore& phone, CodingCore& desktop, protocol::DeviceId (&ids)[2]) {
  if (auto failed = seed_pair(phone.dir.path(), desktop.dir.path(), ids); !failed.empty()) return failed;
  // Both understand coding sessions (23); the desktop granted the phone coding sessions, as both
  // stores record.
  std::string out;
  for (auto* c : {&phone, &desktop}) out += cli(c->dir.db(), "UPDATE trusted_devices SET understood_capabilities = 8388608;");
  out += cli(phone.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 0, 23 FROM trusted_devices;");
  out += cli(desktop.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 1, 23 FROM trusted_devices;");
  return out;
}

// The phone's client: it enrols its key with the desktop and signs the lease statements.
struct CodingClient {
  unlock::testing::NodeSigner signer;
  unlock::testing::NodeSigner::Key key = signer.key();

  // Enrols the key; true once the desktop accepted it.
  bool enrol(CodingCore& phone, CodingCore& desktop, const protocol::DeviceId (&ids)[2]) {
    const base::Bytes proof = signer.sign(key, coding_wire::signing_payload(ids[1], ids[0], key.spki));
    phone.send(core::cmd::EnrolCoding{ids[1], key.spki, proof});
    return run_coding(phone, desktop, std::chrono::seconds(30), [&] {
      auto enrolled = phone.all<core::events::CodingEnrolled>();
      return !enrolled.empty() && enrolled.back().enrolled;
    });
  }

  // Asks for control of the session and waits for the statement to sign (none within 30 s: an
  // empty statement).
  core::events::CodingSignRequested ask(CodingCore& phone, CodingCore& desktop, const protocol::DeviceId& computer,
                                        const std::string& session) {
    const size_t asked_before = phone.all<core::events::CodingSignRequested>().size();
    phone.send(core::cmd::TakeCodingControl{computer, session});
    if (!run_coding(phone, desktop, std::chrono::seconds(30),
                    [&] { return phone.all<core::events::CodingSignRequested>().size() > asked_before; }))
      return {};
    return phone.all<core::events::CodingSignRequested>().back();
  }

  // Takes control: signs the statement the phone is handed; true once the phone shows control.
  bool take_control(CodingCore& phone, CodingCore& desktop, const protocol::DeviceId& computer,
                    const std::string& session) {
    const auto asked = ask(phone, desktop, computer, session);
    if (asked.statement.empty()) return false;
    EXPECT_EQ(asked.peer_device_id, computer);
    phone.send(core::cmd::ProveCodingLease{computer, session, asked.nonce, signer.sign(key, asked.statement)});
    return run_coding(phone, desktop, std::chrono::seconds(30), [&] {
      auto v = phone.view();
      return v && v->controlling;
    });
  }
};

}  // namespace korvane::kernel::testing
