// Device links and enrolled keys; the service switches and the MLS checkpoint writers.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/links.hpp>
#include <korvane/storage/records.hpp>

namespace korvane::storage {
namespace {

protocol::DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

// Devices 1 and 2 are seeded before each test, so links and keys for them are accepted, while
// device 7 stands for one the store does not know.
class LinksTest : public testing::RecordsTest {
 protected:
  LinksTest() {
    seed_device(1);
    seed_device(2);
  }
  // The role decides the shape: role 0 carries a network and role 1 must not. The announce key is
  // filled because an all-zero one is refused.
  StoredHotspotLink link(uint8_t device, uint8_t role = 0) {
    StoredHotspotLink l;
    l.device_id = dev(device);
    l.role = role;
    if (role == 0) l.network = HotspotNetwork{"net-1", "Phone hotspot"};
    l.announce_key.fill(9);
    l.linked_at_ms = 1000;
    return l;
  }
};

TEST_F(LinksTest, HotspotLinkRule) {
  auto with = [&](auto change) {
    auto l = link(1);
    change(l);
    return l;
  };
  // The text is printed when a case fails, since all cases share one check.
  struct Case {
    const char* what;
    StoredHotspotLink l;
    bool ok;
  };
  // Each row changes one thing in a valid link. Lengths count in bytes, 64 being the longest name.
  // U+0085 is a control character that takes two bytes in UTF-8, so a check for bytes below 0x20
  // would miss it.
  Case cases[] = {
      {"name of 64 bytes", with([](auto& l) { l.network->network_name = std::string(64, 'n'); }), true},
      {"name of 65 bytes", with([](auto& l) { l.network->network_name = std::string(65, 'n'); }), false},
      {"empty network id", with([](auto& l) { l.network->network_id.clear(); }), false},
      {"tab in the name", with([](auto& l) { l.network->network_name = "a\tb"; }), false},
      {"U+0085 in the id", with([](auto& l) { l.network->network_id = "a\xC2\x85"; }), false},
      {"role 0 without network", with([](auto& l) { l.network.reset(); }), false},
      {"role 1 with network", with([](auto& l) { l.role = 1; }), false},
      {"role 1 without network", link(1, 1), true},
      {"zero announce key", with([](auto& l) { l.announce_key = {}; }), false},
      {"time past the signed range", with([](auto& l) { l.linked_at_ms = uint64_t{1} << 63; }), false},
  };
  for (auto& c : cases)
    EXPECT_EQ(hotspot_link::put_link(conn(), c.l).has_value(), c.ok) << c.what;
  EXPECT_EQ(hotspot_link::put_link(conn(), link(7)).error(), StorageError::InvalidDeviceProfile);  // not trusted
}

TEST_F(LinksTest, HotspotListingSkipsBrokenRows) {
  ASSERT_TRUE(hotspot_link::put_link(conn(), link(1)));
  ASSERT_TRUE(hotspot_link::put_link(conn(), link(2, 1)));
  auto links = *hotspot_link::list_links(conn());
  ASSERT_EQ(links.size(), 2u);
  // The listing is ordered by the text of the device id, not by the order of the puts.
  EXPECT_LT(protocol::device_id_text(links[0].device_id), protocol::device_id_text(links[1].device_id));
  // put_link refuses a zero announce key, so the broken row has to be written with SQL. It belongs
  // to device 2, the only link with role 1.
  exec("UPDATE hotspot_links SET announce_key = zeroblob(32) WHERE role = 1");
  links = *hotspot_link::list_links(conn());
  // A row that fails the checks is left out and the rest is still returned.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], link(1));
  // The result tells whether a link was there, so a repeated delete succeeds with false.
  EXPECT_TRUE(*hotspot_link::delete_link(conn(), dev(1)));
  EXPECT_FALSE(*hotspot_link::delete_link(conn(), dev(1)));
}

TEST_F(LinksTest, SpeakerAddresses) {
  // Only upper-case pairs with colons are taken. One spelling per address is what lets the
  // takeover below recognise the same speaker.
  EXPECT_EQ(speaker_link::put_address(conn(), dev(1), "aa:bb:cc:dd:ee:ff", 1).error(),
            StorageError::InvalidDeviceProfile);
  EXPECT_EQ(speaker_link::put_address(conn(), dev(1), "AABBCCDDEEFF", 1).error(), StorageError::InvalidDeviceProfile);
  ASSERT_TRUE(speaker_link::put_address(conn(), dev(1), "AA:BB:CC:DD:EE:FF", 1));
  EXPECT_EQ(*speaker_link::get_address(conn(), dev(1)), "AA:BB:CC:DD:EE:FF");
  // The same address for a second device takes the link over.
  ASSERT_TRUE(speaker_link::put_address(conn(), dev(2), "AA:BB:CC:DD:EE:FF", 2));
  EXPECT_FALSE(*speaker_link::get_address(conn(), dev(1)));
  // The link moved to device 2; a single row remains, so an address belongs to one device at a
  // time.
  EXPECT_EQ(count("SELECT count(*) FROM bluetooth_speaker_links"), 1);

  // Puts a spelling into the row that put_address would refuse. Reading it gives no address, not
  // an error.
  exec("UPDATE bluetooth_speaker_links SET bt_address = 'aa:bb:cc:dd:ee:ff'");
  EXPECT_FALSE(*speaker_link::get_address(conn(), dev(2)));
  // False here does not mean that nothing was deleted: the unreadable row is gone afterwards, as
  // the count shows. Only a row with a valid address gives true.
  EXPECT_FALSE(*speaker_link::delete_link(conn(), dev(2)));
  EXPECT_EQ(count("SELECT count(*) FROM bluetooth_speaker_links"), 0);
  EXPECT_FALSE(*speaker_link::delete_link(conn(), dev(2)));
}

TEST_F(LinksTest, EnrolledKeysAndTheirGrants) {
  for (KeyFamily family : {KeyFamily::Unlock, KeyFamily::Coding}) {
    // The capability code that a grant row must carry to count for this family's keys.
    int64_t code = family == KeyFamily::Unlock ? 21 : 23;
    StoredEnrolledKey k{dev(1), false, base::Bytes(kEnrolledKeyBytes, 4), 10, 3, 0};
    ASSERT_TRUE(enrolled_key::put_key(conn(), family, k));
    auto too_many = k;
    // Three failures are the most a stored key may have; 4 is refused before anything is written.
    too_many.failures = 4;
    EXPECT_EQ(enrolled_key::put_key(conn(), family, too_many).error(), StorageError::InvalidDeviceProfile);
    auto short_key = k;
    short_key.public_key.pop_back();
    EXPECT_EQ(enrolled_key::put_key(conn(), family, short_key).error(), StorageError::InvalidDeviceProfile);
    EXPECT_EQ(enrolled_key::put_key(conn(), family, StoredEnrolledKey{dev(7), false, k.public_key, 1, 0, 0}).error(),
              StorageError::Database);
    // Exactly the first key is listed, so none of the three refused puts replaced it or added a
    // row.
    EXPECT_EQ(*enrolled_key::list_keys(conn(), family), std::vector<StoredEnrolledKey>{k});

    // A role-0 key goes without a direction-0 grant, even with a direction-1 grant.
    std::string text = protocol::device_id_text(dev(1));
    // The columns are device, direction and capability code. The grant is for direction 1, which
    // backs a key of role 1 but not one of role 0.
    exec("INSERT INTO pairing_capability_grants VALUES ('" + text + "', 1, " + std::to_string(code) + ")");
    ASSERT_TRUE(enrolled_key::delete_if_ungranted(conn(), family, text, false));
    EXPECT_TRUE(enrolled_key::list_keys(conn(), family)->empty());
    // A role-1 key is kept by that grant.
    k.role = true;
    ASSERT_TRUE(enrolled_key::put_key(conn(), family, k));
    // Asks about role 0, for which no grant exists. The stored key has role 1 and must survive, so
    // the delete has to match the role as well as the device.
    ASSERT_TRUE(enrolled_key::delete_if_ungranted(conn(), family, text, false));
    ASSERT_TRUE(enrolled_key::delete_if_ungranted(conn(), family, text, true));
    EXPECT_EQ(enrolled_key::list_keys(conn(), family)->size(), 1u);
    EXPECT_TRUE(*enrolled_key::delete_key(conn(), family, dev(1)));
    EXPECT_FALSE(*enrolled_key::delete_key(conn(), family, dev(1)));
    // The next family's pass must start without grants.
    exec("DELETE FROM pairing_capability_grants");
  }
  // Foreign keys are switched off for this one insert because no device row matches the text.
  // Unlike the hotspot listing, which skips a broken row, the key listing then fails as a whole.
  exec("PRAGMA foreign_keys = OFF; INSERT INTO coding_keys VALUES ('not a device', 0, zeroblob(91), 0, 0, 0); "
       "PRAGMA foreign_keys = ON;");
  EXPECT_EQ(enrolled_key::list_keys(conn(), KeyFamily::Coding).error(), StorageError::InvalidDeviceProfile);
}

TEST_F(LinksTest, ServiceSwitchesListInKeyOrder) {
  // Pairing is switched off twice to show that a repeat succeeds and still leaves one row.
  for (auto k : {ServiceKind::Pairing, ServiceKind::Pairing, ServiceKind::Groups, ServiceKind::Clipboard,
                 ServiceKind::CodingSessions})
    ASSERT_TRUE(service_switch::set_enabled(conn(), k, false));
  // Rows with an unknown service name or none after the prefix. The listing passes over both, so
  // they neither fail it nor appear in it.
  exec("INSERT INTO runtime_metadata VALUES ('service.disabled.agents', 0), ('service.disabled.', 0)");
  EXPECT_EQ(count("SELECT count(*) FROM runtime_metadata WHERE key = 'service.disabled.pairing' AND value = 0"), 1);
  // The order follows the key text: Pairing was switched off first but comes last.
  EXPECT_EQ(*service_switch::list_disabled(conn()),
            (std::vector<ServiceKind>{ServiceKind::Clipboard, ServiceKind::CodingSessions, ServiceKind::Groups,
                                      ServiceKind::Pairing}));
  ASSERT_TRUE(service_switch::set_enabled(conn(), ServiceKind::Pairing, true));
  // Switching on a service that is already on succeeds as well.
  ASSERT_TRUE(service_switch::set_enabled(conn(), ServiceKind::Pairing, true));
  EXPECT_EQ(service_switch::list_disabled(conn())->size(), 3u);
}

TEST_F(LinksTest, CheckpointWritersNeedTheStoredPair) {
  base::Bytes cp(10, 1);
  // Saving only replaces a stored state and does not create one, so it fails until the state is
  // seeded.
  EXPECT_EQ(mls_checkpoint::save(conn(), cp).error(), StorageError::Integrity);
  seed_mls_state();
  EXPECT_EQ(mls_checkpoint::save(conn(), base::Bytes{}).error(), StorageError::InvalidMlsBootstrap);
  // The metadata limit is 128 KiB, or 131072 bytes: one byte more is refused, and the exact size
  // is accepted below.
  EXPECT_EQ(mls_checkpoint::save_with_metadata(conn(), cp, base::Bytes(131073, 1)).error(),
            StorageError::InvalidMlsBootstrap);
  ASSERT_TRUE(mls_checkpoint::save_with_metadata(conn(), cp, base::Bytes(131072, 2)));
  EXPECT_EQ(checkpoint(), std::string(10, '\x01'));
}

}  // namespace
}  // namespace korvane::storage
