// The pairing-completed request's bytes: what the pairing service queues reads back whole; any
// shorter, longer or otherwise bad form, or a notice kind, reads as none.
#include <korvane/kernel/service_requests.hpp>

#include <gtest/gtest.h>

namespace korvane::kernel {
namespace {

using C = protocol::Capability;

// The values are chosen so that a mix-up shows: device_id counts up from 0 and paired_at_ms has
// eight different bytes, which exposes shifted or reversed bytes, and the two capability lists
// differ in length, which exposes a swap.
shared::RawSummary summary() {
  shared::RawSummary s;
  s.contact_id.fill(0x81);
  for (size_t i = 0; i < s.device_id.size(); ++i) s.device_id[i] = uint8_t(i);
  s.device_label = "laptop";
  s.device_platform = 1;
  s.paired_at_ms = 0x0102030405060708ull;
  s.inbound_capabilities = {C::message, C::clipboard};
  s.outbound_capabilities = {C::message, C::send_file, C::microphone};
  return s;
}

TEST(ServiceRequests, APairingCompletedRequestReadsBackWhole) {
  base::Uuid session;
  session.fill(0x42);
  // The default summary covers the other end, with an empty label and empty capability lists.
  for (auto s : {summary(), shared::RawSummary{}}) {
    auto request = pairing_completed_request(session, s);
    auto back = read_pairing_completed(request);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session, session);
    EXPECT_EQ(back->device.contact_id, s.contact_id);
    EXPECT_EQ(back->device.device_id, s.device_id);
    EXPECT_EQ(back->device.device_label, s.device_label);
    EXPECT_EQ(back->device.device_platform, s.device_platform);
    EXPECT_EQ(back->device.paired_at_ms, s.paired_at_ms);
    EXPECT_EQ(back->device.inbound_capabilities, s.inbound_capabilities);
    EXPECT_EQ(back->device.outbound_capabilities, s.outbound_capabilities);
  }
}

TEST(ServiceRequests, BadFormsReadAsNone) {
  auto good = pairing_completed_request(base::Uuid{}, summary());
  struct Case {
    const char* what;
    core::ServiceOutbound item;
  };
  // The first case keeps the good bytes, so the kind alone must make the read fail.
  std::vector<Case> cases = {{"a notice kind", {3, good.data}}, {"no bytes", {good.kind, {}}}};
  auto cut = good;
  cut.data.pop_back();
  cases.push_back({"one byte short", cut});
  auto longer = good;
  longer.data.push_back(0);
  cases.push_back({"one byte more", longer});
  auto unknown = good;
  // This relies on summary() ending in a non-empty outbound list, whose last capability code is
  // the final byte.
  unknown.data.back() = 9;  // no capability has code 9
  cases.push_back({"an unknown capability", unknown});
  auto label = good;
  // The index, 66, is tied to the layout: if a field ahead of the label changes size, the write
  // lands on another byte and the case stops testing the length. The value 255 far exceeds the six
  // bytes of "laptop" and what follows them.
  label.data[16 + 16 + 34] = 0xff;  // a label length beyond the bytes
  cases.push_back({"a label longer than the bytes", label});
  for (const auto& k : cases) EXPECT_FALSE(read_pairing_completed(k.item)) << k.what;
}

}  // namespace
}  // namespace korvane::kernel
