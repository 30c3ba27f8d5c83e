// The fold of daemon events into the tray state: the limits of 32, the progress, snapshot and
// chunk rules, the device lists, expiry, orders, and the frame filter in front of the fold.
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tray_test;
namespace ev = korvane::core::events;
using korvane::local_ipc::LocalIpcEventKind;

// The parameters put the expiry before the size, the other way round from the event's own order,
// because tests set the expiry more often. So offer(5, "renamed", 7) expires at 7 and keeps the
// default size of 10. Each offer made here comes from device_id(1).
ev::FileOfferReceived offer(uint8_t id, std::string name, uint64_t expires = 1000, uint64_t size = 10) {
  return ev::FileOfferReceived{transfer_id(id), device_id(1), std::move(name), size, expires};
}

ev::FileTransferProgress progress(uint8_t id, uint64_t done, uint64_t total) {
  ev::FileTransferProgress p;
  p.transfer_id = transfer_id(id);
  p.transferred_bytes = done;
  p.total_bytes = total;
  return p;
}

ev::FileChunkServed chunk(uint8_t id, uint64_t served, uint64_t total) {
  ev::FileChunkServed c;
  c.transfer_id = transfer_id(id);
  c.served_bytes = served;
  c.total_bytes = total;
  return c;
}

// The size of 100 and the 7 bytes moved are fixed here, and the snapshot test expects exactly
// these numbers in the folded entry.
core::FileTransferView transfer(uint8_t id, core::FileTransferState state, std::string name = "f") {
  core::FileTransferView v;
  v.transfer_id = transfer_id(id);
  v.file_name = std::move(name);
  v.size_bytes = 100;
  v.transferred_bytes = 7;
  v.state = state;
  return v;
}

// The limit holds for new ids alone: a full map must still take changes to an id it already has.
TEST(TrayStateFold, OffersAreCappedAt32AndHeldIdsStillUpdate) {
  TrayState s;
  // Ids 0 to 31 fill the map, so 200 below is sure to be a new id.
  for (uint8_t i = 0; i < 32; ++i) EXPECT_TRUE(apply_event(s, offer(i, "f" + std::to_string(i))));
  EXPECT_FALSE(apply_event(s, offer(200, "new"))) << "a 33rd id is ignored";
  EXPECT_EQ(s.offers.size(), 32u);
  EXPECT_FALSE(s.offers.contains(transfer_id(200)));
  // The third argument is the expiry, so this one event changes both the name and the expiry of a
  // held offer while the map is full.
  EXPECT_TRUE(apply_event(s, offer(5, "renamed", 7)));
  EXPECT_EQ(s.offers.at(transfer_id(5)).file_name, "renamed");
  EXPECT_EQ(s.offers.at(transfer_id(5)).expires_at_ms, 7u);
}

TEST(TrayStateFold, ProgressMovesOfferNamesAndRespectsTheReceivingLimit) {
  TrayState s;
  // Unknown id: an entry without a name, and it stays without one.
  EXPECT_TRUE(apply_event(s, progress(1, 5, 10)));
  // No offer with id 1 was folded, so there is no name to move. The entry must still appear, since
  // the bytes are arriving.
  EXPECT_EQ(s.receiving.at(transfer_id(1)).file_name, std::nullopt);
  EXPECT_TRUE(apply_event(s, progress(1, 6, 10)));
  EXPECT_EQ(s.receiving.at(transfer_id(1)).file_name, std::nullopt);
  EXPECT_EQ(s.receiving.at(transfer_id(1)).done_bytes, 6u);

  // Offered id: the offer's name moves into receiving; a later report keeps it.
  apply_event(s, offer(2, "photo.jpg"));
  // One event does both steps: the offer leaves its map and its name goes into the new receiving
  // entry.
  EXPECT_TRUE(apply_event(s, progress(2, 1, 10)));
  EXPECT_FALSE(s.offers.contains(transfer_id(2)));
  EXPECT_EQ(s.receiving.at(transfer_id(2)).file_name, "photo.jpg");
  EXPECT_TRUE(apply_event(s, progress(2, 2, 10)));
  EXPECT_EQ(s.receiving.at(transfer_id(2)).file_name, "photo.jpg");

  // Full receiving map: an offered new id only loses its offer; an unknown new id changes nothing.
  for (uint8_t i = 10; s.receiving.size() < 32; ++i) apply_event(s, progress(i, 0, 1));
  // Receiving now holds ids 1, 2 and 10 to 39, which makes 32. The offer still gets in because the
  // offers have a limit of their own.
  apply_event(s, offer(100, "late"));
  // The return value is true although no receiving entry was made, because the removal of the
  // offer is itself a change.
  EXPECT_TRUE(apply_event(s, progress(100, 1, 2)));
  EXPECT_FALSE(s.offers.contains(transfer_id(100)));
  EXPECT_FALSE(s.receiving.contains(transfer_id(100)));
  // Id 101 is neither offered nor held, so with the map full there is nothing to change and the
  // fold answers false.
  EXPECT_FALSE(apply_event(s, progress(101, 1, 2)));
  EXPECT_EQ(s.receiving.size(), 32u);
  // A held id still updates.
  EXPECT_TRUE(apply_event(s, progress(1, 9, 10)));
  EXPECT_EQ(s.receiving.at(transfer_id(1)).done_bytes, 9u);
}

// Transfer 1 is known only as an offer and transfer 2 only as receiving, so each end event has to
// look in both maps.
TEST(TrayStateFold, EndsOfTransfersRemoveFromReceivingAndOffers) {
  TrayState s;
  apply_event(s, offer(1, "a"));
  apply_event(s, progress(2, 1, 2));
  EXPECT_TRUE(apply_event(s, ev::FileTransferCompleted{transfer_id(1), "/x"}));
  EXPECT_TRUE(apply_event(s, ev::FileTransferFailed{transfer_id(2)}));
  // The failure above already took transfer 2 out, so a second end for the same id reports no
  // change.
  EXPECT_FALSE(apply_event(s, ev::FileTransferCancelled{transfer_id(2)}));
  EXPECT_TRUE(s.offers.empty());
  EXPECT_TRUE(s.receiving.empty());
}

TEST(TrayStateFold, SnapshotKeepsTheFirst32ActiveAndClearsListedOffers) {
  TrayState s;
  // This entry stands for the state before the snapshot. Id 250 is not listed below, so it must be
  // gone afterwards.
  apply_event(s, progress(250, 1, 2));
  apply_event(s, offer(251, "listed"));
  apply_event(s, offer(252, "unlisted"));
  ev::TransfersSnapshot snap;
  // The finished transfer comes before the active ones, which shows that it uses up none of the 32
  // places.
  snap.transfers.push_back(transfer(251, core::FileTransferState::complete));
  // 40 active transfers, in an order unlike their id order: ids 139 down to 100.
  for (int i = 0; i < 40; ++i) snap.transfers.push_back(transfer(static_cast<uint8_t>(139 - i), core::FileTransferState::active));
  snap.transfers.push_back(transfer(99, core::FileTransferState::failed));
  EXPECT_TRUE(apply_event(s, snap));
  // The first 32 active ids in list order run from 139 down to 139 - 31 = 108. A fold that filled
  // the places in id order would hold 100 to 131 instead and miss 139.
  ASSERT_EQ(s.receiving.size(), 32u);
  EXPECT_TRUE(s.receiving.contains(transfer_id(139)));
  EXPECT_TRUE(s.receiving.contains(transfer_id(108)));
  EXPECT_FALSE(s.receiving.contains(transfer_id(107))) << "the 33rd active one is left out";
  EXPECT_FALSE(s.receiving.contains(transfer_id(250))) << "the old map is replaced";
  const auto& e = s.receiving.at(transfer_id(120));
  EXPECT_EQ(e, (TransferEntry{std::nullopt, "f", 7, 100}));
  // Being listed is enough to end an offer, whatever the transfer's state: 251 is listed as
  // complete and goes, while 252 is not listed and stays for the next step.
  EXPECT_FALSE(s.offers.contains(transfer_id(251)));
  EXPECT_TRUE(s.offers.contains(transfer_id(252)));

  // No active transfer: receiving empties, listed offers still go.
  ev::TransfersSnapshot none;
  none.transfers.push_back(transfer(252, core::FileTransferState::cancelled));
  EXPECT_TRUE(apply_event(s, none));
  EXPECT_TRUE(s.receiving.empty());
  EXPECT_TRUE(s.offers.empty());
}

// A chunk report carries no file name, so the fold finds one by comparing the report's total with
// the sizes of the pending sends.
TEST(TrayStateFold, ChunkReportsTakePendingSendNamesOldestFirst) {
  TrayState s;
  // Two sends share the size 50 with another size between them, so the test can tell the oldest
  // match from the oldest send.
  record_pending_send(s, {"first.txt", 50});
  record_pending_send(s, {"other.txt", 70});
  record_pending_send(s, {"second.txt", 50});

  EXPECT_TRUE(apply_event(s, chunk(1, 10, 50)));
  EXPECT_EQ(s.sending.at(transfer_id(1)).file_name, "first.txt");
  EXPECT_TRUE(apply_event(s, chunk(1, 20, 50)));
  EXPECT_EQ(s.sending.at(transfer_id(1)).file_name, "first.txt") << "a held id keeps its name";
  // Two reports for id 1 took one name between them. Had the second taken another, second.txt
  // would be missing for id 2.
  EXPECT_EQ(s.pending_sends.size(), 2u);
  EXPECT_TRUE(apply_event(s, chunk(2, 10, 50)));
  EXPECT_EQ(s.sending.at(transfer_id(2)).file_name, "second.txt");
  EXPECT_TRUE(apply_event(s, chunk(3, 10, 999)));
  EXPECT_EQ(s.sending.at(transfer_id(3)).file_name, std::nullopt) << "no pending send of that size";
  ASSERT_EQ(s.pending_sends.size(), 1u);
  EXPECT_EQ(s.pending_sends[0].file_name, "other.txt");

  // A finishing report removes the entry; 0 of 0 counts as finished and never adds one.
  EXPECT_TRUE(apply_event(s, chunk(1, 50, 50)));
  EXPECT_FALSE(s.sending.contains(transfer_id(1)));
  EXPECT_FALSE(apply_event(s, chunk(9, 0, 0)));
  EXPECT_FALSE(s.sending.contains(transfer_id(9)));
  EXPECT_TRUE(apply_event(s, ev::FileOfferReleased{transfer_id(2), "/tmp/x"}));
  EXPECT_FALSE(apply_event(s, ev::FileOfferReleased{transfer_id(2), "/tmp/x"}));

  // A failure does not take an outgoing transfer out of sending.
  apply_event(s, ev::FileTransferFailed{transfer_id(3)});
  EXPECT_TRUE(s.sending.contains(transfer_id(3)));
}

TEST(TrayStateFold, FullSendingMapIgnoresNewIdsAndPendingSendsDropTheOldest) {
  TrayState s;
  // Each send has its own size, 1000 + i, so a later report can ask for one by its total. The 33rd
  // push drops p0.
  for (uint8_t i = 0; i < 33; ++i) record_pending_send(s, {"p" + std::to_string(i), 1000u + i});
  ASSERT_EQ(s.pending_sends.size(), 32u);
  EXPECT_EQ(s.pending_sends.front().file_name, "p1");
  EXPECT_EQ(s.pending_sends.back().file_name, "p32");

  // The total of 2 matches no pending size, so the sending map fills up while all 32 pending names
  // stay.
  for (uint8_t i = 0; i < 32; ++i) apply_event(s, chunk(i, 1, 2));
  // The total 1005 is the size of p5. The name must stay pending here, because the same report is
  // accepted further down and needs it.
  EXPECT_FALSE(apply_event(s, chunk(100, 1, 1005)));
  EXPECT_FALSE(s.sending.contains(transfer_id(100)));
  EXPECT_EQ(s.pending_sends.size(), 32u) << "an ignored report takes no pending name";
  EXPECT_TRUE(apply_event(s, chunk(4, 1, 3))) << "a held id still updates";
  // A finishing report frees a place; the next new id then takes its pending name.
  EXPECT_TRUE(apply_event(s, chunk(4, 3, 3)));
  EXPECT_TRUE(apply_event(s, chunk(100, 1, 1005)));
  EXPECT_EQ(s.sending.at(transfer_id(100)).file_name, "p5");
}

TEST(TrayStateFold, DeviceListsAndReachability) {
  TrayState s;
  ev::ReachabilitySnapshot reach;
  reach.peers.push_back({device_id(1), PeerReach::Relayed, std::nullopt, std::nullopt});
  reach.peers.push_back({device_id(2), PeerReach::LocalNetwork, std::nullopt, std::nullopt});
  reach.peers.push_back({device_id(1), PeerReach::Tailnet, std::nullopt, std::nullopt});
  EXPECT_TRUE(apply_event(s, reach));
  EXPECT_EQ(s.reach.at(device_id(1)), PeerReach::Tailnet) << "the later peer wins";

  ev::TrustedDevicesSnapshot devices;
  // Of the two devices with a reach entry, 1 and 2, this list holds only 1, so only the entry of 2
  // is dropped.
  devices.devices = {device(1, "Ada", 5), device(3, "Bob", 1)};
  EXPECT_TRUE(apply_event(s, devices));
  EXPECT_FALSE(s.reach.contains(device_id(2))) << "an unpaired device's reach goes";
  EXPECT_TRUE(s.reach.contains(device_id(1)));
  // Device 2 is still not in the device list, so the fold does not check reachability against it
  // when a snapshot arrives.
  EXPECT_TRUE(apply_event(s, reach));
  EXPECT_TRUE(s.reach.contains(device_id(2))) << "a later snapshot may list it again";

  ev::CapabilityChanged changed;
  changed.trusted_device = device(3, "Bobby", 1);
  EXPECT_TRUE(apply_event(s, changed));
  changed.trusted_device = device(4, "New", 9);
  EXPECT_TRUE(apply_event(s, changed));
  // The change to device 3 replaced it in place at index 1, and the unknown device 4 was added at
  // the end.
  ASSERT_EQ(s.devices.size(), 3u);
  EXPECT_EQ(s.devices[1].device_label, "Bobby");
  EXPECT_EQ(s.devices[2].device_label, "New");
}

TEST(TrayStateFold, ViewsAndStatusesReplaceWholeAndAlwaysReportAChange) {
  TrayState s;
  core::MirrorView mirror;
  mirror.state.phase = core::MirrorPhase::live;
  EXPECT_TRUE(apply_event(s, ev::MirrorChanged{mirror}));
  EXPECT_TRUE(apply_event(s, ev::MirrorChanged{mirror})) << "an equal view still counts";
  EXPECT_TRUE(apply_event(s, ev::WebcamSinkChanged{core::SinkStatus::busy}));
  EXPECT_TRUE(apply_event(s, ev::MirrorViewerChanged{core::MirrorViewerStatus::no_viewer}));
  core::HotspotView hotspot;
  hotspot.links.resize(2);
  EXPECT_TRUE(apply_event(s, ev::HotspotChanged{hotspot}));
  EXPECT_EQ(s.mirror, mirror);
  EXPECT_EQ(s.webcam_sink, core::SinkStatus::busy);
  EXPECT_EQ(s.mirror_viewer, core::MirrorViewerStatus::no_viewer);
  EXPECT_EQ(s.hotspot->links.size(), 2u);
}

// Offers are ordered by latest expiry first: 300, 200, then the two at 100 in map order.
TEST(TrayStateFold, ExpiryAtTheExactTimeAndTheOrders) {
  TrayState s;
  apply_event(s, offer(1, "a", 100));
  apply_event(s, offer(2, "b", 300));
  apply_event(s, offer(3, "c", 100));
  apply_event(s, offer(4, "d", 200));
  auto order = ordered_offers(s);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].first, transfer_id(2));
  EXPECT_EQ(order[1].first, transfer_id(4));
  EXPECT_EQ(order[2].first, transfer_id(1)) << "equal expiries keep the map order";
  EXPECT_EQ(order[3].first, transfer_id(3));

  // An offer is expired once the time equals its expiry. At 99 nothing goes; at 100 offers 1 and 3
  // go, and 2 and 4 remain.
  EXPECT_FALSE(drop_expired_offers(s, 99));
  EXPECT_TRUE(drop_expired_offers(s, 100));
  EXPECT_EQ(s.offers.size(), 2u);

  // Devices: reachable ones first, then by pairing time, stable on ties.
  s.devices = {device(1, "u-late", 50), device(2, "r-late", 40), device(3, "u-early", 10), device(4, "r-early", 30),
               device(5, "r-tie", 30)};
  // Device 1 is still connecting and device 3 has no entry at all. Both count as not reachable.
  s.reach = {{device_id(2), PeerReach::Relayed},
             {device_id(4), PeerReach::LocalNetwork},
             {device_id(5), PeerReach::Direct},
             {device_id(1), PeerReach::Connecting}};
  std::vector<std::string> labels;
  for (const auto* d : ordered_devices(s)) labels.push_back(d->device_label);
  // The reachable devices come by pairing time 30, 30, 40, with the tie in list order. Then come
  // 10 and 50: u-early was paired first of all, yet reachability outranks the time.
  EXPECT_EQ(labels, (std::vector<std::string>{"r-early", "r-tie", "r-late", "u-early", "u-late"}));
}

TEST(TrayStateFold, FramesOfOtherKindsAndUndecodablePayloadsChangeNothing) {
  std::string id = device_text(device_id(1));
  std::string offer_json = R"({"event":"file_offer_received","transfer_id":"05000000-0000-4000-8000-000000000000",)"
                           R"("origin_device_id":")" + id + R"(","file_name":"a.txt","size_bytes":3,"expires_at_ms":9})";
  // The flag is both the expected return value and whether the state ends up with one offer.
  struct Case {
    LocalIpcEventKind kind;
    std::string payload;
    bool changes;
  };
  // The same valid payload under other kinds shows that the kind alone can turn a frame away. The
  // remaining cases keep or change the kind but spoil the payload: a missing last brace, bytes
  // that are not UTF-8, nothing at all, or absent fields.
  const Case cases[] = {
      {LocalIpcEventKind::transfers, offer_json, true},
      {LocalIpcEventKind::transfers, " \t\r\n" + offer_json + "\n ", true},
      {LocalIpcEventKind::core_status, offer_json, false},
      {LocalIpcEventKind::messages, offer_json, false},
      {LocalIpcEventKind::device, offer_json, false},
      {LocalIpcEventKind::reserved, offer_json, false},
      {LocalIpcEventKind::transfers, offer_json.substr(0, offer_json.size() - 1), false},
      {LocalIpcEventKind::transfers, "\xff\xfe", false},
      {LocalIpcEventKind::transfers, "", false},
      {LocalIpcEventKind::transfers, R"({"event":"file_offer_received"})", false},
      {LocalIpcEventKind::core_status, R"({"event":"lifecycle_changed","state":"ready"})", false},
      {LocalIpcEventKind::peer_network, R"({"event":"pairing_state_changed"})", false},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps an offer folded by one case out of the next one's count.
    TrayState s;
    EXPECT_EQ(fold_event_frame(s, c.kind, c.payload), c.changes) << c.payload;
    EXPECT_EQ(s.offers.size(), c.changes ? 1u : 0u) << c.payload;
  }
  TrayState s;
  ASSERT_TRUE(fold_event_frame(s, LocalIpcEventKind::transfers, offer_json));
  // The whole entry is compared, so a size and expiry swapped in decoding would show: 3 is the
  // size and 9 the expiry.
  EXPECT_EQ(s.offers.begin()->second, (OfferEntry{"a.txt", 3, 9, device_id(1)}));
}

}  // namespace
