// Two cores seeded as paired, each a process of its own on its real encrypted store, exchange
// envelopes end to end: queue_envelope on one core, its outbox and transport, the other core's
// inbound handling. Then one side is killed (SIGKILL) in the middle of a delivery and started
// again on the same store: every message arrives once; a file pulled across such a kill of
// either side lands identical. Runs only inside a network namespace of its own (local discovery
// is always on).
#include "core_process.hpp"
#include "direct_seal.hpp"
#include "pairing_seed.hpp"

#include "../../../storage/tests/sqlcipher_cli.hpp"
#include "../../../storage/tests/test_util.hpp"

#include <base/bytes.hpp>
#include <base/text.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvane::kernel {
namespace {

using storage::testing::TempDir;
using Clock = std::chrono::steady_clock;
using testing::CoreProcess;

bool in_own_namespace() {
  const char* v = std::getenv("KORVANE_IN_VETH_NAMESPACE");
  return v != nullptr && std::string_view(v) == "1";
}

// SQL on a store's database through the sqlcipher command line, which waits up to 5 s for a
// running core's write to end.
std::string cli(const std::string& db, const std::string& sql) {
  return storage::testing::sqlcipher_cli(db, storage::testing::test_secret(), ".timeout 5000\n" + sql);
}

// Reads both processes until `done` holds (checked about every 100 ms) or `limit` has passed.
bool run_until(CoreProcess& a, CoreProcess& b, std::chrono::seconds limit, const std::function<bool()>& done) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    a.pump(std::chrono::milliseconds(50));
    b.pump(std::chrono::milliseconds(50));
    if (done()) return true;
  }
  return false;
}

// The UDP port the process's transport listens on (its one socket off the mDNS port), or 0.
int quic_port(pid_t pid) {
  auto listed = storage::testing::run_command({"ss", "-Hulnp"});
  std::string tag = "pid=" + std::to_string(pid) + ",";
  size_t at = 0;
  while (at < listed.out.size()) {
    auto end = listed.out.find('\n', at);
    if (end == std::string::npos) end = listed.out.size();
    std::string line = listed.out.substr(at, end - at);
    at = end + 1;
    if (line.find(tag) == std::string::npos) continue;
    // The local address is the fourth column; its port follows the last colon.
    std::vector<std::string> columns;
    for (size_t p = 0; p < line.size();) {
      auto q = line.find_first_of(" \t", p);
      if (q == std::string::npos) q = line.size();
      if (q > p) columns.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (columns.size() < 4) continue;
    int port = std::atoi(columns[3].substr(columns[3].rfind(':') + 1).c_str());
    if (port != 0 && port != 5353) return port;
  }
  return 0;
}

std::string id_text(const testing::SealedMessage& m) { return base::uuid_text(m.id); }
std::string sql_ids(const std::vector<testing::SealedMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += std::string(out.empty() ? "" : ",") + "X'" + base::hex_encode(m.id) + "'";
  return out;
}

struct Pair {
  TempDir dirs[2];
  CoreProcess first{dirs[0].path()}, second{dirs[1].path()};
  std::array<uint8_t, 16> conversation{};

  std::string db(int i) const { return dirs[i].db(); }
  CoreProcess& core(int i) { return i == 0 ? first : second; }

  // Seeds the pair, lets both cores set up their direct conversation over the transport, and
  // stops them again.
  void establish() {
    storage::testing::run_command({"ip", "addr", "add", "100.64.0.1/24", "dev", "kv0"});
    protocol::DeviceId ids[2];
    ASSERT_EQ(testing::seed_pair(dirs[0].path(), dirs[1].path(), ids), "");
    start_both();
    // Set up, and each side has taken the other's key-package refresh and capability state (the
    // two envelopes each core sends once the conversation is ready).
    auto established = [&](int i) {
      return cli(db(i), "SELECT (SELECT count(*) FROM direct_conversations WHERE setup_state = 2), "
                        "(SELECT count(*) FROM replay_entries WHERE sequence > 0);") == "1|2\n";
    };
    int polls = 0;
    ASSERT_TRUE(run_until(first, second, std::chrono::seconds(60), [&] {
      return ++polls % 5 == 0 && established(0) && established(1);
    })) << first.text() << second.text();
    stop_both();
    auto hex = cli(db(0), "SELECT hex(conversation_id) FROM direct_conversations;");
    ASSERT_EQ(hex, cli(db(1), "SELECT hex(conversation_id) FROM direct_conversations;"));
    ASSERT_EQ(hex.size(), 33u);
    auto bytes = base::hex_decode(hex.substr(0, 32));
    ASSERT_TRUE(bytes.has_value());
    std::copy_n(bytes->begin(), 16, conversation.begin());
  }

  void start_both() {
    first.start();
    second.start();
    ASSERT_TRUE(run_until(first, second, std::chrono::seconds(30), [&] {
      return first.count("ready") >= ready_runs[0] + 1 && second.count("ready") >= ready_runs[1] + 1;
    })) << first.text() << second.text();
    ready_runs[0] += 1;
    ready_runs[1] += 1;
    point_at(0);
    point_at(1);
  }
  void start(int i) {
    core(i).start();
    ASSERT_TRUE(run_until(first, second, std::chrono::seconds(30), [&] {
      return core(i).count("ready") >= ready_runs[i] + 1;
    })) << core(i).text();
    ready_runs[i] += 1;
    point_at(i);
  }
  // The two cores run in one namespace, the second on the port the system chose; each finds the
  // other through the private-network address that the other's store holds for its device, the
  // namespace's address in 100.64.0.0/10 and the port core i listens on now.
  void point_at(int i) {
    int port = quic_port(core(i).pid());
    ASSERT_NE(port, 0);
    cli(db(1 - i), "UPDATE trusted_devices SET tailnet_address = '100.64.0.1', tailnet_port = " + std::to_string(port) + ";");
  }
  void stop_both() {
    for (auto* c : {&first, &second}) c->send("shutdown");
    for (auto* c : {&first, &second}) ASSERT_TRUE(c->wait_exit(std::chrono::seconds(30))) << c->text();
  }

  // Messages sealed on core i's stopped store, with their outbox rows removed.
  std::vector<testing::SealedMessage> seal(int i, size_t count) {
    std::vector<testing::SealedMessage> out;
    EXPECT_EQ(testing::seal_direct_messages(dirs[i].path(), conversation, count, out), "");
    EXPECT_EQ(cli(db(i), "DELETE FROM outbox WHERE message_id IN (" + sql_ids(out) + "); SELECT changes();"),
              std::to_string(count) + "\n");
    return out;
  }
  void queue(int i, const std::vector<testing::SealedMessage>& messages) {
    for (const auto& m : messages) core(i).send("queue " + base::hex_encode(m.envelope));
  }

  // How many of the messages the sender's outbox holds as sent, and the receiver has admitted.
  std::string sent(int sender, const std::vector<testing::SealedMessage>& messages) {
    return cli(db(sender), "SELECT count(*) FROM outbox WHERE state = 1 AND message_id IN (" + sql_ids(messages) + ");");
  }
  std::string admitted(int receiver, const std::vector<testing::SealedMessage>& messages) {
    return cli(db(receiver), "SELECT count(*) FROM received_envelopes WHERE message_id IN (" + sql_ids(messages) + ");");
  }

  size_t ready_runs[2] = {0, 0};
};

class KernelExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(KernelExchange, PairedCoresExchangeEnvelopesBothWays) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.establish());
  std::vector<testing::SealedMessage> messages[2] = {pair.seal(0, 3), pair.seal(1, 3)};
  ASSERT_NO_FATAL_FAILURE(pair.start_both());
  pair.queue(0, messages[0]);
  pair.queue(1, messages[1]);

  auto all_sent = [&](int i) {
    return std::all_of(messages[i].begin(), messages[i].end(),
                       [&](const auto& m) { return pair.core(i).seen("delivery " + id_text(m) + " sent"); });
  };
  EXPECT_TRUE(run_until(pair.first, pair.second, std::chrono::seconds(60), [&] { return all_sent(0) && all_sent(1); }))
      << "first:\n" << pair.first.text() << "second:\n" << pair.second.text()
      << cli(pair.db(0), "SELECT hex(message_id), attempt_count, next_attempt_ms, state FROM outbox;")
      << cli(pair.db(1), "SELECT hex(message_id), attempt_count, next_attempt_ms, state FROM outbox;");

  for (int i : {0, 1}) {
    auto& sender = pair.core(i);
    for (const auto& m : messages[i]) {
      // Each message is reported queued once, then sent once.
      auto queued = "delivery " + id_text(m) + " queued";
      auto sent = "delivery " + id_text(m) + " sent";
      EXPECT_EQ(sender.count(queued), 1u) << sender.text();
      EXPECT_EQ(sender.count(sent), 1u) << sender.text();
      EXPECT_LT(sender.index(queued), sender.index(sent)) << sender.text();
    }
    // The sender's store holds each as sent, its outbound message moved from queued to sent; the
    // receiver's store admitted each envelope once, under its replay window.
    EXPECT_EQ(pair.sent(i, messages[i]), "3\n");
    EXPECT_EQ(cli(pair.db(i), "SELECT group_concat(delivery_state) FROM direct_messages WHERE direction = 0 AND "
                              "message_id IN (" + sql_ids(messages[i]) + ");"),
              "1,1,1\n");
    EXPECT_EQ(pair.admitted(1 - i, messages[i]), "3\n");
    // Neither side reports a failure.
    EXPECT_EQ(sender.errors(), std::vector<std::string>{}) << sender.text();
  }
  // The receivers' replay windows hold one position per message of the conversation's sender,
  // beside the two the set-up's key-package refresh and capability state took.
  for (int i : {0, 1})
    EXPECT_EQ(cli(pair.db(1 - i), "SELECT count(*) FROM replay_entries WHERE sequence > 0;"), "5\n")
        << cli(pair.db(1 - i), "SELECT sender_device_id, sequence FROM replay_entries;");
  ASSERT_NO_FATAL_FAILURE(pair.stop_both());
}

// Queues `messages` on the sender and kills `victim` (the sender or the receiver) once the
// sender has reported the first of them sent; starts the victim again on its store, queues again
// what the sender had not reported queued before a kill, and waits until the sender's store holds
// every message sent.
void kill_mid_delivery(Pair& pair, int sender, int victim, const std::vector<testing::SealedMessage>& messages) {
  auto& from = pair.core(sender);
  size_t before = from.lines.size();
  pair.queue(sender, messages);
  auto any_sent = [&] {
    for (size_t i = before; i < from.lines.size(); ++i)
      if (from.lines[i].size() > 5 && from.lines[i].compare(from.lines[i].size() - 5, 5, " sent") == 0) return true;
    return false;
  };
  // Only the sender is read while waiting, in short slices, so the kill follows its first `sent`
  // line closely (the receiver's few lines fit in its pipe meanwhile).
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!any_sent() && Clock::now() < end) from.pump(std::chrono::milliseconds(2));
  ASSERT_TRUE(any_sent()) << from.text();
  pair.core(victim).kill();
  // Not every message has been handed over yet: the kill came in the middle of the delivery.
  EXPECT_NE(pair.sent(sender, messages), std::to_string(messages.size()) + "\n");
  ASSERT_NO_FATAL_FAILURE(pair.start(victim));
  if (victim == sender) {
    std::vector<testing::SealedMessage> unconfirmed;
    for (const auto& m : messages)
      if (!from.seen("delivery " + id_text(m) + " queued")) unconfirmed.push_back(m);
    pair.queue(sender, unconfirmed);
  }
  int polls = 0;
  auto want = std::to_string(messages.size()) + "\n";
  // A loaded core may answer a queue command with backpressure and keep nothing: the messages it
  // has not reported queued are queued again after each such answer.
  size_t refusals = from.count("error backpressure");
  EXPECT_TRUE(run_until(pair.first, pair.second, std::chrono::seconds(90), [&] {
    if (size_t now = from.count("error backpressure"); now > refusals) {
      refusals = now;
      std::vector<testing::SealedMessage> refused;
      for (const auto& m : messages)
        if (!from.seen("delivery " + id_text(m) + " queued")) refused.push_back(m);
      pair.queue(sender, refused);
    }
    return ++polls % 5 == 0 && pair.sent(sender, messages) == want;
  })) << "first:\n" << pair.first.text() << "second:\n" << pair.second.text();
  // Every message arrived, and once: the receiver admitted each envelope one time, and no sent
  // message was reported twice.
  EXPECT_EQ(pair.admitted(1 - sender, messages), want);
  for (const auto& m : messages) EXPECT_LE(from.count("delivery " + id_text(m) + " sent"), 1u) << from.text();
}

TEST_F(KernelExchange, EveryMessageArrivesOnceWhenEitherSideIsKilledMidDelivery) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.establish());
  // Two batches of 35: long enough that the kill lands mid-delivery on a loaded machine, and with
  // the resent ones within the receiver's admission allowance for one peer.
  auto all = pair.seal(0, 70);
  std::vector<testing::SealedMessage> batches[2] = {{all.begin(), all.begin() + 35}, {all.begin() + 35, all.end()}};
  ASSERT_NO_FATAL_FAILURE(pair.start_both());

  ASSERT_NO_FATAL_FAILURE(kill_mid_delivery(pair, 0, 0, batches[0]));  // the sender dies
  ASSERT_NO_FATAL_FAILURE(kill_mid_delivery(pair, 0, 1, batches[1]));  // the receiver dies

  // The receiver holds all seventy messages, the sender's store all seventy as sent, and the
  // receiving side never reported a failure.
  EXPECT_EQ(pair.admitted(1, all), "70\n");
  EXPECT_EQ(cli(pair.db(0), "SELECT count(*) FROM direct_messages WHERE direction = 0 AND delivery_state = 1;"),
            "70\n");
  EXPECT_EQ(pair.second.errors(), std::vector<std::string>{}) << pair.second.text();
  ASSERT_NO_FATAL_FAILURE(pair.stop_both());
}

// True while another process holds the store's write lock: SQLite's WAL writer holds byte 120 of
// the -shm file from its transaction's first write until the commit.
bool store_writing(int shm) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 120;
  lock.l_len = 1;
  return ::fcntl(shm, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

enum class KillAt { AnyMoment, InsideAStoreWrite };

// A 24 MiB file offered by the first core and pulled by the second; `victim` (0 the offering
// core, 1 the receiving one) is killed with SIGKILL once 12 chunks are recorded and started again
// on its store, and the file lands identical. With KillAt::InsideAStoreWrite the kill waits until
// the victim's store holds its write lock, which while frames stream in is almost always a batch
// of frames being admitted: the batch's transaction is lost whole and its frames are asked again. The offering core reports each chunk it serves: a
// restarted receiver asking again for everything would take 36 or more, while the missing chunks
// and the window outstanding at the kill (8, and the one being sent) take at most 33. A restarted
// sender has lost the requests it held; the receiver asks for them again once they are 30 s old.
void pull_across_a_kill(Pair& pair, int victim, KillAt at = KillAt::AnyMoment) {
  for (int i : {0, 1})
    cli(pair.db(i),
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 0, 3 FROM trusted_devices;"
        "INSERT OR IGNORE INTO pairing_capability_grants SELECT device_id, 1, 3 FROM trusted_devices;");
  TempDir files;
  constexpr size_t kChunks = 24;
  std::string data(kChunks << 20, '\0');
  uint32_t x = 2463534242u + uint32_t(victim);
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  {
    FILE* f = std::fopen(files.file("big.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
  auto peer = cli(pair.db(0), "SELECT device_id FROM trusted_devices;");
  ASSERT_FALSE(peer.empty());
  peer.pop_back();
  pair.first.send("offer " + peer + " " + files.file("big.bin"));
  std::string id;
  const size_t seen_before = pair.second.lines.size();
  ASSERT_TRUE(run_until(pair.first, pair.second, std::chrono::seconds(30), [&] {
    for (size_t i = seen_before; i < pair.second.lines.size(); ++i)
      if (pair.second.lines[i].rfind("offered ", 0) == 0) id = pair.second.lines[i].substr(8, 36);
    return !id.empty();
  })) << pair.first.text() << pair.second.text();
  pair.second.send("accept " + id + " " + files.file("in"));

  auto recorded = [&] {
    return std::atoi(cli(pair.db(1), "SELECT count(*) FROM file_receipt_chunks WHERE transfer_id = X'" +
                                         base::hex_encode(*base::uuid_parse(id)) + "';")
                         .c_str());
  };
  auto end = Clock::now() + std::chrono::seconds(60);
  int polls = 0;
  while (Clock::now() < end) {
    pair.first.pump(std::chrono::milliseconds(5));
    pair.second.pump(std::chrono::milliseconds(5));
    if (++polls % 4 == 0 && recorded() >= 12) break;
  }
  if (at == KillAt::InsideAStoreWrite) {
    int shm = ::open((pair.db(victim) + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(shm, 0);
    bool caught = false;
    for (auto until = Clock::now() + std::chrono::seconds(10); !caught && Clock::now() < until;) caught = store_writing(shm);
    if (caught) pair.core(victim).kill();
    ::close(shm);
    ASSERT_TRUE(caught) << "the store never wrote";
  }
  pair.core(victim).kill();
  const int kept = recorded();
  ASSERT_GE(kept, 12) << pair.second.text();
  ASSERT_LT(kept, int(kChunks)) << "the kill came after the last chunk";
  ASSERT_NO_FATAL_FAILURE(pair.start(victim));
  EXPECT_TRUE(run_until(pair.first, pair.second, std::chrono::seconds(120),
                        [&] { return pair.second.seen("completed " + id); }))
      << "first:\n" << pair.first.text() << "second:\n" << pair.second.text();
  std::string landed;
  {
    FILE* f = std::fopen(files.file("in/big.bin").c_str(), "rb");
    ASSERT_TRUE(f);
    landed.resize(data.size() + 1);
    landed.resize(std::fread(landed.data(), 1, landed.size(), f));
    std::fclose(f);
  }
  EXPECT_TRUE(landed == data);
  if (victim == 1) {
    size_t served = 0;
    for (const auto& l : pair.first.lines) served += l.rfind("served " + id + " ", 0) == 0;
    EXPECT_GE(served, kChunks);
    EXPECT_LE(served, kChunks + 9) << "recorded before the kill: " << kept;
  }
}

TEST_F(KernelExchange, AFileLandsIdenticalWhenEitherSideIsKilledMidTransfer) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.establish());
  ASSERT_NO_FATAL_FAILURE(pair.start_both());
  ASSERT_NO_FATAL_FAILURE(pull_across_a_kill(pair, 1));  // the receiver dies
  ASSERT_NO_FATAL_FAILURE(pull_across_a_kill(pair, 0));  // the sender dies
  ASSERT_NO_FATAL_FAILURE(pull_across_a_kill(pair, 1, KillAt::InsideAStoreWrite));  // mid admission
  EXPECT_EQ(pair.second.errors(), std::vector<std::string>{}) << pair.second.text();
  ASSERT_NO_FATAL_FAILURE(pair.stop_both());
}

}  // namespace
}  // namespace korvane::kernel
