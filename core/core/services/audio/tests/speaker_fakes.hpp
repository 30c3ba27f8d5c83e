// Fake ports and a recording sink for the speaker engine: the outside world is what the test
// sets, and every step the engine sends and every view or event it publishes is kept.
#pragma once

#include <korvane/audio_service/speaker.hpp>

#include <async/time.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::audio_service::fakes {

// Ids differ only in their third byte, the bytes after it being zero, so device(2) always equals
// another device(2) and never equals device(3). Tests can therefore name a peer by number and
// compare ids directly.
DeviceId device(uint8_t n) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

// One send_step call. The peer and the session id are kept beside the step because tests check
// whom a step went to and under which id, as when a replaced session's stop must carry the old id.
struct Sent {
  DeviceId peer{};
  SessionId session{};
  protocol::AudioStep step;
};

// Keeps what the engine publishes in order of arrival and clears nothing itself, so a test that
// counts entries per case clears the lists first.
class RecordingSink final : public SpeakerSink {
 public:
  void view(const SpeakerView& v) override { views.push_back(v); }
  void error(const std::string& code) override { errors.push_back(code); }
  void bluetooth(const BluetoothView& v) override { bt_views.push_back(v); }
  void output_silent(DeviceId peer) override { silent.push_back(peer); }
  std::vector<SpeakerView> views;
  std::vector<std::string> errors;
  std::vector<BluetoothView> bt_views;
  std::vector<DeviceId> silent;
};

class FakeOutput final : public hosts::SpeakerOutput {
 public:
  // The flag is the inverse of the Focus command's: Focus{false} followed by Focus{true} is
  // recorded here as true, false.
  void set_unfocused(bool unfocused) override { focus_calls.push_back(unfocused); }
  void close() override { closed = true; }
  std::vector<bool> focus_calls;
  bool closed = false;
};

class FakeCapture final : public hosts::SpeakerCapture {
 public:
  void stop_capture() override { stopped = true; }
  bool stopped = false;
};

// Ports whose outside world the test sets; there is no transport, so no stream opens.
class FakePorts : public SpeakerPorts {
 public:
  explicit FakePorts(DeviceId me) : me_(me) {}
  DeviceId self() const override { return me_; }
  bool ready() const override { return is_ready; }
  bool user_present() override { return present; }
  bool session_resume() override { return resume; }
  bool host_installed() override { return installed; }
  // The label is recorded before the capture_ok check, so a refused capture still leaves its
  // label. The sender is not kept, so no audio bytes ever come from this capture.
  asio::awaitable<std::shared_ptr<hosts::SpeakerCapture>> open_capture(std::string label,
                                                                      async::mpsc::Sender<base::Bytes>) override {
    labels.push_back(label);
    if (!capture_ok) co_return nullptr;
    captures.push_back(std::make_shared<FakeCapture>());
    host_calls.push_back("capture opened");
    co_return captures.back();
  }
  asio::awaitable<std::shared_ptr<hosts::SpeakerOutput>> open_output(
      std::shared_ptr<audio::SharedJitterBuffer> buffer) override {
    // A refused open returns before anything is recorded: jitter, outputs and host_calls stay as
    // the last successful open left them.
    if (!output_ok) co_return nullptr;
    // Held so that a test can inspect the buffer the engine built, such as its target of 60 * 48 =
    // 2880.
    jitter = std::move(buffer);
    outputs.push_back(std::make_shared<FakeOutput>());
    host_calls.push_back("output opened");
    co_return outputs.back();
  }
  // The entry in host_calls is written after the wait, so it marks a finished undo. If the engine
  // opened the next output without awaiting the undo, "output opened" would come before "output
  // closed" in the list.
  asio::awaitable<void> stop_capture(std::shared_ptr<hosts::SpeakerCapture> capture) override {
    if (undo_time > std::chrono::milliseconds(0)) co_await async::sleep_for(undo_time);
    capture->stop_capture();
    host_calls.push_back("capture stopped");
  }
  asio::awaitable<void> close_output(std::shared_ptr<hosts::SpeakerOutput> output) override {
    if (undo_time > std::chrono::milliseconds(0)) co_await async::sleep_for(undo_time);
    output->close();
    host_calls.push_back("output closed");
  }
  asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                        protocol::AudioStep step) override {
    // Recorded before the result is returned, so a step whose send fails still counts in sent.
    // send_error stays set and fails each later step too, until it is changed or reset.
    sent.push_back({peer, session, step});
    co_return send_error;
  }
  // No value means the grant is in order; a text is the error code that the engine reports, such
  // as "incompatible_peer".
  asio::awaitable<std::optional<std::string>> check_grant(DeviceId) override { co_return grant; }
  // Three answers: true, false for not granted, and no value for a grant that cannot be read. An
  // offer is answered "declined" for false but "unavailable" for no value.
  asio::awaitable<std::optional<bool>> peer_may_play(DeviceId) override { co_return may_play; }
  asio::awaitable<bool> relay_only(DeviceId) override { co_return relay; }
  asio::awaitable<std::string> peer_label(DeviceId) override { co_return label; }
  asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId) override { co_return std::nullopt; }
  asio::awaitable<void> ensure_connected(DeviceId) override { co_return; }
  asio::awaitable<bool> path_allows(DeviceId) override { co_return true; }
  std::optional<Acceptor> listen_live() override { return std::nullopt; }

  bool foreground() override { return in_foreground; }
  std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth() override { return bt; }
  asio::awaitable<std::optional<bool>> may_play_on(DeviceId) override { co_return may_play_on_peer; }
  asio::awaitable<std::optional<bool>> understands(DeviceId) override { co_return understood; }
  asio::awaitable<std::optional<std::string>> link_address(DeviceId peer) override {
    auto it = links.find(peer);
    if (it == links.end()) co_return std::nullopt;
    co_return it->second;
  }
  // With store_ok false the links stay unchanged. Otherwise a new address replaces the peer's
  // earlier one, while stored_at_ms gains an entry for each successful store.
  asio::awaitable<bool> store_link(DeviceId peer, std::string address, uint64_t at_ms) override {
    if (!store_ok) co_return false;
    links[peer] = address;
    stored_at_ms.push_back(at_ms);
    co_return true;
  }
  asio::awaitable<std::optional<std::string>> delete_link(DeviceId peer) override {
    auto it = links.find(peer);
    if (it == links.end()) co_return std::nullopt;
    // Copied out before the erase, which destroys the map's string and invalidates the iterator.
    // The caller gets the address back because the link can no longer be looked up.
    std::string address = it->second;
    links.erase(it);
    co_return address;
  }
  asio::awaitable<std::vector<DeviceId>> trusted_devices() override { co_return trusted; }

  // A phone that can play and capture, granted both ways; nothing sent yet.
  void reset() {
    // Only the speaker ports' switches and the sent list are restored. Labels, outputs, captures,
    // host_calls, undo_time and the Bluetooth members carry over, so a test that loops over cases
    // sets those itself and reads the newest output with back().
    is_ready = present = resume = installed = output_ok = capture_ok = true;
    relay = false;
    grant.reset();
    may_play = true;
    send_error.reset();
    sent.clear();
  }

  bool is_ready = true, present = true, resume = true, installed = true, output_ok = true, capture_ok = true,
       relay = false;
  std::optional<std::string> grant, send_error;
  std::optional<bool> may_play = true;
  std::string label = "Pixel 8";
  std::vector<Sent> sent;
  std::vector<std::string> labels;
  // Shared with the engine, so a test can still read closed after the engine has let go of its
  // output.
  std::vector<std::shared_ptr<FakeOutput>> outputs;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  // How long the host takes to undo a capture or an output (as a sound server that answers
  // slowly), and the host's opens and completed undos in order.
  std::chrono::milliseconds undo_time{0};
  std::vector<std::string> host_calls;

  bool in_foreground = true, store_ok = true;
  std::optional<bool> may_play_on_peer = true, understood = true;
  // Null unless a test sets it, which stands for a device without a Bluetooth host.
  std::shared_ptr<hosts::BluetoothSpeakerHost> bt;
  std::map<DeviceId, std::string> links;
  std::vector<uint64_t> stored_at_ms;
  std::vector<DeviceId> trusted;

 private:
  DeviceId me_;
};

// Gives null when the step is of another kind. The pointer refers into the given Sent, so one
// taken from FakePorts::sent must not be used after a further send or a reset, since the vector
// may move or clear its elements.
template <class T>
const T* step_as(const Sent& s) {
  return std::get_if<T>(&s.step);
}

}  // namespace korvane::audio_service::fakes
