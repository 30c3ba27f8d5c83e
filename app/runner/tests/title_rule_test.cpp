#include <gtest/gtest.h>

#include "my_application.hpp"

namespace {

struct TitleCase {
  bool x11_screen;
  const char* wm_name;
  bool header_bar;
};

TEST(TitleRule, HeaderBarOnlyOutsideX11OrUnderGnomeShell) {
  const TitleCase cases[] = {
      {true, "unknown", false},      // X11 without a window manager
      {true, "Openbox", false},      // another manager draws the title bar
      {true, "GNOME Shell", true},   // GNOME Shell expects the window to draw it
      {true, "GNOME Shell ", false}, // the name must match exactly
      {true, "gnome shell", false},
      {true, nullptr, false},
      {false, nullptr, true},        // Wayland and any other backend
      {false, "Openbox", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner_uses_header_bar(c.x11_screen, c.wm_name), c.header_bar)
        << "x11=" << c.x11_screen << " wm=" << (c.wm_name ? c.wm_name : "(null)");
  }
}

}  // namespace
