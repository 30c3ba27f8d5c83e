// A private PipeWire stack for one test, as a stock desktop runs it: the pipewire server,
// WirePlumber as its session manager and pipewire-pulse answering the pactl, parec and pacat the
// hosts run. It has its own runtime, home, configuration and state folders and its own session
// bus, reads a copy of the packages' own configuration and nothing the machine or its user
// changed, and touches no sound card, Bluetooth device or camera of the machine: WirePlumber's
// device monitors are off, and the user's devices are the stack's own null nodes: the sinks
// "user_sink" (the user's default output) and "desk_sink", and the sources "user_mic" (the user's
// default input) and "desk_mic". Each process is stopped by its pid, and all of them are ended with
// the folder by a watcher (StackWatch) when the test process ends first. Its clients reach only
// this stack's pipewire-pulse (write_client_config).
#pragma once

#include "pulse.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pulse_test {

class PipeWire {
 public:
  // How long each program of the stack may take to start: it starts slowly on a loaded machine.
  static constexpr std::chrono::seconds kStartLimit{10};

  PipeWire()
      : root_(fs::temp_directory_path() /
              ("korvane-pipewire-" + std::to_string(getpid()) + "-" + std::to_string(++count()))),
        watch_(root_) {
    runtime_ = root_ / "run";
    home_ = root_ / "home";
    for (const auto& d : {runtime_, home_, root_ / "state"}) fs::create_directories(d);
    fs::permissions(runtime_, fs::perms::owner_all);
    write_configuration();
    client_config_ = write_client_config(home_, runtime_);
    runner_ = std::make_shared<st::SystemRunner>(runtime_.string(), home_.string());
    start();
  }
  ~PipeWire() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) end(*it);
    watch_.end();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  PipeWire(const PipeWire&) = delete;
  PipeWire& operator=(const PipeWire&) = delete;

  // pipewire-pulse ends and comes back, as after an upgrade or a crash of it: what was loaded
  // through it is gone, and its module indexes count from the start again.
  void restart_pulse() {
    end(pids_.back());
    pids_.pop_back();
    ready_ = false;
    start_pulse();
  }
  std::string pactl(const std::vector<std::string>& args) const {
    auto r = runner_->pactl(args);
    return r ? *r : std::string();
  }
  std::string default_of(const std::string& kind) const {
    return std::string(st::trim(pactl({"get-default-" + kind})));
  }
  // Whether the short list of "sinks" or "sources" names the device `name`, or whether that of
  // "modules" holds `name` anywhere, in a module's arguments too.
  bool lists(const std::string& kind, const std::string& name) const {
    const auto listed = pactl({"list", "short", kind});
    return kind == "modules" ? listed.find(name) != std::string::npos : st::find_index_in(listed, name).has_value();
  }
  const fs::path& runtime() const { return runtime_; }
  const fs::path& root() const { return root_; }
  std::shared_ptr<st::SystemRunner> runner() const { return runner_; }
  bool ready() const { return ready_; }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }

  // The packages' own configuration, copied, so that neither the machine's changes to it nor the
  // user's are read, with the stack's changes beside it.
  void write_configuration() {
    fs::copy("/usr/share/pipewire", root_ / "pipewire", fs::copy_options::recursive);
    fs::copy("/usr/share/wireplumber", root_ / "wireplumber", fs::copy_options::recursive);
    for (const auto& d : {root_ / "pipewire" / "pipewire.conf.d", root_ / "wireplumber" / "main.lua.d",
                          root_ / "wireplumber" / "bluetooth.lua.d"}) {
      fs::create_directories(d);
    }
    // The user's devices, made by the server itself as a sound card's would be. WirePlumber links
    // a stream only to a source of a class it knows for inputs: a null node made a plain
    // "Audio/Source" gets none.
    std::ofstream(root_ / "pipewire" / "pipewire.conf.d" / "50-user-devices.conf")
        << "context.objects = [\n"
        << node("user_sink", "User sink", "Audio/Sink") << node("desk_sink", "Desk sink", "Audio/Sink")
        << node("user_mic", "User mic", "Audio/Source/Virtual") << node("desk_mic", "Desk mic", "Audio/Source/Virtual")
        << "]\n";
    std::ofstream(root_ / "wireplumber" / "main.lua.d" / "51-no-devices.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(root_ / "wireplumber" / "bluetooth.lua.d" / "51-no-devices.lua")
        << "bluez_monitor.enabled = false\n";
  }
  static std::string node(const std::string& name, const std::string& description, const std::string& media_class) {
    return "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = " + name +
           " node.description = \"" + description + "\" media.class = " + media_class +
           " audio.position = [ FL FR ] } }\n";
  }

  void start() {
    const std::string bus = "unix:path=" + (runtime_ / "bus").string();
    pids_.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus}, "bus"));
    eventually([&] { return fs::exists(runtime_ / "bus"); }, kStartLimit);
    pids_.push_back(spawn({"/usr/bin/pipewire"}, "pipewire"));
    eventually([&] { return fs::exists(runtime_ / "pipewire-0"); }, kStartLimit);
    pids_.push_back(spawn({"/usr/bin/wireplumber"}, "wireplumber"));
    start_pulse();
    if (!ready_) return;
    // WirePlumber publishes the user's devices a moment after the server answers.
    ready_ = eventually([&] { return lists("sinks", "desk_sink") && lists("sources", "desk_mic"); },
                        kStartLimit);
    EXPECT_TRUE(ready_) << "the user's devices did not appear\n" << pactl({"list", "short", "sinks"});
    pactl({"set-default-sink", "user_sink"});
    pactl({"set-default-source", "user_mic"});
    ready_ = ready_ && eventually([&] { return default_of("sink") == "user_sink" && default_of("source") == "user_mic"; },
                                  kStartLimit);
  }
  void start_pulse() {
    pids_.push_back(spawn({"/usr/bin/pipewire-pulse"}, "pipewire-pulse"));
    ready_ = eventually([&] { return static_cast<bool>(runner_->pactl({"info"})); }, kStartLimit);
    EXPECT_TRUE(ready_) << "pipewire-pulse did not answer";
  }

  pid_t spawn(const std::vector<std::string>& args, const std::string& log_name) {
    const pid_t pid = spawn_logged(
        args,
        {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + home_.string(),
         "PIPEWIRE_CONFIG_DIR=" + (root_ / "pipewire").string(),
         "WIREPLUMBER_CONFIG_DIR=" + (root_ / "wireplumber").string(),
         "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_STATE_HOME=" + (root_ / "state").string(),
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "bus").string(),
         "PULSE_CLIENTCONFIG=" + client_config_.string(), "LANG=C.UTF-8"},
        root_ / (log_name + ".log"), watch_.group());
    EXPECT_GT(pid, 0) << "could not start " << args[0];
    return pid;
  }
  // Ends a process of the stack: asked first, killed when it does not end within 2 s.
  static void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  fs::path root_;
  StackWatch watch_;
  fs::path runtime_, home_, client_config_;
  std::shared_ptr<st::SystemRunner> runner_;
  std::vector<pid_t> pids_;
  bool ready_ = false;
};

}  // namespace pulse_test
