// The file-offer checks and the transfer progress estimator.
#include "application_fixtures.hpp"

#include <korvane/protocol/application.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace test::content;
using protocol::FileOfferCheck;
using protocol::FileOfferLimitCheck;
using protocol::TransferOutlook;
using protocol::TransferProgress;

TEST(FileOfferChecks, ChunkCountFollowsTheSize) {
  struct Row {
    uint64_t size;
    size_t hashes;
  } rows[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {2147483648, 2048}};
  for (const auto& r : rows) {
    auto o = offer(r.size);
    EXPECT_EQ(o.chunk_hashes.size(), r.hashes) << r.size;
    EXPECT_EQ(protocol::validate_file_offer(o), FileOfferCheck::valid) << r.size;
    o.chunk_hashes.push_back(digest(1));
    EXPECT_EQ(protocol::validate_file_offer(o), FileOfferCheck::chunk_count) << r.size;
  }
}

TEST(FileOfferChecks, DefectsInOrder) {
  using Edit = std::function<void(protocol::FileOffer&)>;
  struct Row {
    const char* name;
    Edit edit;
    FileOfferCheck want;
  } rows[] = {
      {"chunk 1048575", [](auto& o) { o.chunk_bytes = 1048575; }, FileOfferCheck::chunk_size},
      {"chunk 2097152", [](auto& o) { o.chunk_bytes = 2097152; }, FileOfferCheck::chunk_size},
      {"name .", [](auto& o) { o.file_name = "."; }, FileOfferCheck::file_name},
      {"name ..", [](auto& o) { o.file_name = ".."; }, FileOfferCheck::file_name},
      {"name ...", [](auto& o) { o.file_name = "..."; }, FileOfferCheck::valid},
      {"empty name", [](auto& o) { o.file_name.clear(); }, FileOfferCheck::file_name},
      {"slash", [](auto& o) { o.file_name = "a/b"; }, FileOfferCheck::file_name},
      {"backslash", [](auto& o) { o.file_name = "a\\b"; }, FileOfferCheck::file_name},
      {"NUL", [](auto& o) { o.file_name = std::string("a\0b", 3); }, FileOfferCheck::file_name},
      {"no key", [](auto& o) { o.wrapped_transfer_key.clear(); }, FileOfferCheck::transfer_key},
      {"bad name before bad key", [](auto& o) { o.file_name = "/"; o.wrapped_transfer_key.clear(); }, FileOfferCheck::file_name},
  };
  for (const auto& r : rows) {
    auto o = offer();
    r.edit(o);
    EXPECT_EQ(protocol::validate_file_offer(o), r.want) << r.name;
  }
}

TEST(FileOfferChecks, Limits) {
  auto o = offer();
  EXPECT_EQ(protocol::validate_file_offer_limits(o), FileOfferLimitCheck::valid);
  o.file_name.clear();
  EXPECT_EQ(protocol::validate_file_offer_limits(o), FileOfferLimitCheck::invalid);
  EXPECT_EQ(protocol::validate_file_offer_limits(offer(2147483649)), FileOfferLimitCheck::too_large);
  o = offer();
  std::string two_byte = "\xc3\xa9";
  o.file_name.clear();
  for (int i = 0; i < 128; ++i) o.file_name += two_byte;  // 128 characters, 256 bytes
  EXPECT_EQ(protocol::validate_file_offer_limits(o), FileOfferLimitCheck::name_too_long);
  o = offer();
  o.expires_at_ms = o.offered_at_ms;
  EXPECT_EQ(protocol::validate_file_offer_limits(o), FileOfferLimitCheck::expiry);
}

TEST(TransferProgress, RecordsAndSmoothsTheRate) {
  auto p = TransferProgress::start(10000, 1000);
  p.record(0, 2000);  // nothing at all
  EXPECT_EQ(p.done_bytes, 0u);
  EXPECT_EQ(p.last_sample_ms, 1000u);
  p.record(500, 1500);  // 1000 bytes per second, taken exactly
  EXPECT_EQ(p.samples, 1u);
  EXPECT_EQ(p.rate, 1000.0);
  p.record(100, 1500);  // same moment: counted, no sample
  EXPECT_EQ(p.done_bytes, 600u);
  EXPECT_EQ(p.samples, 1u);
  p.record(3000, 2500);  // 3000 B/s, weighted a quarter
  EXPECT_EQ(p.rate, 0.25 * 3000 + 0.75 * 1000);
  p.record(1000000, 3000);  // done never passes the total
  EXPECT_EQ(p.done_bytes, 10000u);
  p.samples = UINT32_MAX;
  p.record(1, 4000);
  EXPECT_EQ(p.samples, UINT32_MAX);
}

TEST(TransferProgress, Outlook) {
  using K = TransferOutlook::Kind;
  auto with = [](uint64_t total, uint64_t done, double rate, uint32_t samples) {
    TransferProgress p;
    p.total_bytes = total;
    p.done_bytes = done;
    p.rate = rate;
    p.samples = samples;
    p.last_sample_ms = 100000;
    return p;
  };
  struct Row {
    const char* name;
    TransferProgress p;
    uint64_t now;
    TransferOutlook want;
  } rows[] = {
      {"empty transfer", with(0, 0, 0, 0), 100000, {K::complete, 0}},
      {"all done", with(10, 10, 5, 5), 100000, {K::complete, 0}},
      {"two samples", with(10, 1, 1000, 2), 100000, {K::unknown, 0}},
      {"no rate", with(10, 1, 0, 3), 100000, {K::unknown, 0}},
      {"19999 ms idle", with(2001, 1, 1000, 3), 119999, {K::remaining_seconds, 2}},
      {"20000 ms idle", with(2001, 1, 1000, 3), 120000, {K::stalled, 0}},
      {"clock behind", with(2001, 1, 1000, 3), 5, {K::remaining_seconds, 2}},
      {"one byte left", with(2, 1, 1000, 3), 100000, {K::remaining_seconds, 1}},
      {"2500 bytes left", with(2600, 100, 1000, 3), 100000, {K::remaining_seconds, 3}},
      {"slow rate counts as 1", with(5, 0, 0.4, 3), 100000, {K::remaining_seconds, 5}},
      {"huge rate", with(UINT64_MAX, 0, 1e30, 3), 100000, {K::remaining_seconds, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.p.estimate(r.now), r.want) << r.name;
}

}  // namespace
}  // namespace korvane
