// python-dbusmock's logind (tests/integration/logind_mock.py) on the private system bus, with the
// user's graphical session c1 (uid 0), and its NetworkManager with the Ethernet devices a route
// check looks up, for the tests of the logind host and of the cores that use it. The test plays
// the screen locker: by SetLockedHint itself, or by making the session's Lock and Unlock set the
// hint as a locker would.
#pragma once

#include "mock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace logind_test {

inline constexpr const char* kBus = "org.freedesktop.login1";
inline const std::string kSession = "/org/freedesktop/login1/session/c1";

inline int gdbus(const std::string& dest, const std::string& path, const std::string& method, const std::string& args) {
  return bt_test::shell("gdbus call --system -d " + dest + " -o " + path + " -m " + method + " " + args + " >/dev/null")
      .second;
}

inline void set_session(const std::string& prop, const std::string& value) {
  EXPECT_EQ(gdbus(kBus, kSession, "org.freedesktop.DBus.Properties.Set",
                  "org.freedesktop.login1.Session " + prop + " \"" + value + "\""),
            0);
}

// logind with the session c1 (unlocked) and, unless told otherwise, the user's Display set to it.
struct Logind {
  bt_test::Mock mock{"logind_mock.py", kBus};
  explicit Logind(bool display = true) {
    EXPECT_TRUE(mock.ready());
    EXPECT_EQ(gdbus(kBus, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "c1 seat0 0 root true"), 0);
    set_session("Type", "<'x11'>");
    if (display) set_display("c1");
  }
  void set_display(const std::string& id) {
    EXPECT_EQ(gdbus(kBus, "/org/freedesktop/login1/user/0", "org.freedesktop.DBus.Properties.Set",
                    "org.freedesktop.login1.User Display \"<('" + id + "', objectpath '" + kSession + "')>\""),
              0);
  }
  void set_locked(bool locked) {
    EXPECT_EQ(gdbus(kBus, kSession, "org.freedesktop.login1.Session.SetLockedHint", locked ? "true" : "false"), 0);
  }
  // From now on the session's Lock and Unlock send their signal and set LockedHint at once.
  void lock_on_request() {
    for (const char* member : {"Lock", "Unlock"}) {
      const std::string locked = std::string(member) == "Lock" ? "dbus.Boolean(True)" : "dbus.Boolean(False)";
      EXPECT_EQ(gdbus(kBus, kSession, "org.freedesktop.DBus.Mock.AddMethod",
                      std::string("org.freedesktop.login1.Session ") + member + " \"''\" \"''\" \"'self.EmitSignal(\\\"\\\", \\\"" +
                          member + "\\\", \\\"\\\", []); self.UpdateProperties(\\\"\\\", {\\\"LockedHint\\\": " + locked +
                          "})'\""),
                0)
          << member;
    }
  }
  // How often `what` occurs in the mock's call log.
  size_t count(const std::string& what) const {
    std::string log = mock.log();
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }
};

// NetworkManager (tests/integration/networkmanager_mock.py).
struct NetworkManager {
  static constexpr const char* kBus = "org.freedesktop.NetworkManager";
  bt_test::Mock mock{"networkmanager_mock.py", kBus};
  // An activated, real Ethernet device for the interface; its object path.
  std::string add_ethernet(const std::string& interface) {
    EXPECT_EQ(gdbus(kBus, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Mock.AddEthernetDevice",
                    interface + "dev " + interface + " 100"),
              0);
    const std::string device = "/org/freedesktop/NetworkManager/Devices/" + interface + "dev";
    set_device(device, "IpInterface", "<'" + interface + "'>");
    EXPECT_EQ(gdbus(kBus, device, "org.freedesktop.DBus.Mock.AddProperty",
                    "org.freedesktop.NetworkManager.Device Real \"<true>\""),
              0);
    return device;
  }
  void set_device(const std::string& device, const std::string& prop, const std::string& value) {
    EXPECT_EQ(gdbus(kBus, device, "org.freedesktop.DBus.Properties.Set",
                    "org.freedesktop.NetworkManager.Device " + prop + " \"" + value + "\""),
              0);
  }
};

}  // namespace logind_test
