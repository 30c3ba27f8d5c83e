// Delivery of one conversation's entries: what each answer of the transport does to the entry,
// the rest of the group and the kernel's outcomes; the dial hint; the conversation's release.
#include "harness.hpp"

namespace korvane::kernel::testing {
namespace {

const Uuid kConversation = id_of(0xc1);

StoredOutboxEntry message(uint8_t n, const Uuid& conversation = kConversation) {
  auto id = id_of(0xa0, n);
  return entry_of(id, envelope_to(wire::Recipient::to_conversation(conversation), id, kStart), kStart);
}

Outcome failure(Kind kind, CoreErrorCode code) { return Outcome::failure_of(kind, code); }

// Two entries of one conversation; the first attempt gets `first`, every later one an ack.
struct DispositionCase {
  const char* what;
  Answer first;
  std::vector<Outcome> outcomes;  // after both entries were handled
  uint32_t first_attempts;        // attempt count of the first entry afterwards
  int64_t first_next;             // its next attempt, relative to the start
  bool second_sent;               // the second entry was attempted and sent
  uint32_t second_attempts;
  int64_t second_next;
  int setup_state = 2;
  bool conversation_stored = true;
};

TEST(Delivery, EachTransportAnswerHasItsDisposition) {
  const auto sent2 = Outcome::sent_of(message(2).message_id);
  const auto sent1 = Outcome::sent_of(message(1).message_id);
  const auto invalid = failure(Kind::delivery_failure, CoreErrorCode::invalid_input);
  const std::vector<DispositionCase> cases{
      {"acknowledged", Ack{}, {sent1, sent2}, 0, 15000, true, 0, 15000},
      {"unknown peer", TransportError::UnknownPeer, {invalid, sent2}, 1, 1000, true, 0, 15000},
      {"refused envelope", TransportError::InvalidEnvelope, {invalid, sent2}, 1, 1000, true, 0, 15000},
      {"other id acknowledged", AckWith{id_of(0xee)}, {invalid, sent2}, 1, 1000, true, 0, 15000},
      {"unsupported", TransportError::Unsupported,
       {failure(Kind::delivery_failure, CoreErrorCode::internal), sent2}, 1, 1000, true, 0, 15000},
      {"busy", TransportError::Busy, {}, 1, 1000, false, 1, 1000},
      {"no usable answer", TransportError::Failed, {}, 1, 1000, false, 1, 1000},
      {"no answer in time", TransportError::TimedOut, {}, 1, 1000, false, 1, 1000},
      {"transport stopped", TransportError::Stopped,
       {failure(Kind::fatal_failure, CoreErrorCode::not_initialized)}, 0, 15000, false, 0, 15000},
      {"configuration", TransportError::Config, {failure(Kind::fatal_failure, CoreErrorCode::internal)}, 0, 15000,
       false, 0, 15000},
      {"security setup", TransportError::SecuritySetup, {failure(Kind::fatal_failure, CoreErrorCode::internal)}, 0,
       15000, false, 0, 15000},
      {"listen failed", TransportError::ListenFailed, {failure(Kind::fatal_failure, CoreErrorCode::internal)}, 0,
       15000, false, 0, 15000},
      // Without a usable conversation neither entry can go anywhere: each fails with storage.
      {"conversation closed", Ack{},
       {failure(Kind::delivery_failure, CoreErrorCode::storage), failure(Kind::delivery_failure, CoreErrorCode::storage)},
       1, 1000, false, 1, 1000, 4},
      {"no conversation", Ack{},
       {failure(Kind::delivery_failure, CoreErrorCode::storage), failure(Kind::delivery_failure, CoreErrorCode::storage)},
       1, 1000, false, 1, 1000, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    Harness h(dir.path());
    std::vector<SeedPeer> peers;
    if (c.conversation_stored) peers.push_back({2, kConversation, c.setup_state, std::nullopt});
    h.open_store(peers);
    auto first = message(1), second = message(2);
    h.insert(first);
    h.insert(second);
    h.transport().script([&](const SendCall&, size_t index) { return index == 0 ? c.first : Answer{Ack{}}; });
    h.start_outbox();

    ASSERT_TRUE(h.entry_becomes(first.message_id, c.first_attempts, kStart + c.first_next));
    if (c.second_sent) {
      ASSERT_TRUE(h.entry_sent(second.message_id));
    } else {
      ASSERT_TRUE(h.entry_becomes(second.message_id, c.second_attempts, kStart + c.second_next));
    }
    std::vector<Outcome> got;
    ASSERT_TRUE(Harness::eventually([&] {
      for (auto& o : h.outcomes()) got.push_back(o);
      return got.size() >= c.outcomes.size();
    }));
    std::this_thread::sleep_for(50ms);
    for (auto& o : h.outcomes()) got.push_back(o);
    EXPECT_EQ(got, c.outcomes);
    EXPECT_EQ(h.entry(first.message_id)->sent, c.outcomes.size() == 2 && c.outcomes[0] == sent1);
    // A conversation the store does not know is never handed to the transport.
    if (!c.conversation_stored || c.setup_state == 4) {
      EXPECT_TRUE(h.transport().calls().empty());
    }
  }
}

TEST(Delivery, SendsInDueOrderWithTheStoredPrivateAddressAsDialHint) {
  const Uuid other = id_of(0xc2);
  TempFolder dir;
  Harness h(dir.path());
  h.open_store({{2, kConversation, 2, std::make_pair(std::string("fd7a:115c:a1e0::17"), uint16_t{41641})},
                {3, other, 2, std::nullopt}});
  // The conversation's three entries, due one after another; the second finds the peer away.
  std::vector<StoredOutboxEntry> entries{message(1), message(2), message(3)};
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].created_at_ms = kStart - 30 + static_cast<int64_t>(i);
    entries[i].next_attempt_ms = entries[i].created_at_ms;
    h.insert(entries[i]);
  }
  auto to_other = message(9, other);
  h.insert(to_other);
  h.transport().script([&](const SendCall& call, size_t) {
    return call.message_id == entries[1].message_id ? Answer{TransportError::Failed} : Answer{Ack{}};
  });
  h.start_outbox();

  ASSERT_TRUE(h.entry_sent(entries[0].message_id));
  ASSERT_TRUE(h.entry_sent(to_other.message_id));
  ASSERT_TRUE(h.entry_becomes(entries[1].message_id, 1, kStart + 1000));
  ASSERT_TRUE(h.entry_becomes(entries[2].message_id, 1, kStart + 1000));

  std::vector<Uuid> ours;
  for (const auto& call : h.transport().calls()) {
    if (call.recipient == device_of(2)) {
      ours.push_back(call.message_id);
      ASSERT_TRUE(call.hint.has_value());
      EXPECT_EQ(call.hint->to_string(), "/ip6/fd7a:115c:a1e0::17/udp/41641/quic-v1");
    } else {
      EXPECT_EQ(call.recipient, device_of(3));
      EXPECT_FALSE(call.hint.has_value());
    }
  }
  EXPECT_EQ(ours, (std::vector<Uuid>{entries[0].message_id, entries[1].message_id}));

  // The conversation was released: a second later the two entries go out, in order.
  h.transport().script([](const SendCall&, size_t) { return Answer{Ack{}}; });
  h.advance(1000ms);
  ASSERT_TRUE(h.entry_sent(entries[2].message_id));
  auto calls = h.transport().calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].message_id, entries[1].message_id);
  EXPECT_EQ(calls[4].message_id, entries[2].message_id);
  std::vector<Outcome> got = h.outcomes();
  ASSERT_TRUE(Harness::eventually([&] {
    for (auto& o : h.outcomes()) got.push_back(o);
    return got.size() >= 4;
  }));
  for (const auto& o : got) EXPECT_EQ(o.kind, Kind::sent);
}

}  // namespace
}  // namespace korvane::kernel::testing
