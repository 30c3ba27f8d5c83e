// The notifications' pictures: `cmake --install` puts the four of them in the folder the daemon
// reads, each notification then carries the picture of its kind, and librsvg and Qt's SVG
// renderer, the two that notification servers draw with, draw each picture alike.
#include <korvane/daemon/notify_linux.hpp>

#include "mock.hpp"
#include "svg_render.hpp"

#include <filesystem>

using dbus_test::run;
using svg_render::Scratch;
namespace nl = korvane::daemon::notify_linux;
namespace notify = korvane::daemon::notify;
namespace fs = std::filesystem;

namespace {

const char* const kKinds[] = {"speaker", "lock", "coding", "hotspot"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(NotifyPictures, InstalledPicturesGoWithTheirNotifications) {
  Scratch scratch;
  const fs::path dest = scratch.dir / "dest";
  auto [out, status] = bt_test::shell("DESTDIR='" + dest.string() + "' '" KORVANE_CMAKE_COMMAND "' --install '" +
                                      std::string(KORVANE_BUILD_DIR) + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  // The default prefix puts them where the daemon looks.
  const fs::path folder = dest / fs::path(nl::kPictureFolder).relative_path();
  for (const char* kind : kKinds) {
    const fs::path installed = folder / (std::string(kind) + ".svg");
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed << "\n" << out;
    EXPECT_EQ(slurp(installed), slurp(fs::path(KORVANE_PICTURES_SOURCE) / (std::string(kind) + ".svg"))) << kind;
  }

  auto mock = std::make_unique<bt_test::Mock>("notification_daemon", nl::kService, false, "");
  ASSERT_TRUE(mock->ready());
  asio::io_context io;
  asio::thread_pool blocking{1};
  nl::NotificationClient client(io.get_executor(), blocking.get_executor());
  client.picture_folder = folder.string();
  fs::remove(folder / "lock.svg");  // a missing picture only drops the hint
  EXPECT_TRUE(run(io, [](nl::NotificationClient& c) -> asio::awaitable<bool> {
    bool sent = true;
    for (const char* kind : kKinds) {
      notify::DesktopNotification n{std::string("About ") + kind, "body", std::nullopt, kind};
      sent = co_await nl::send_notification(c, n) && sent;
    }
    co_return sent;
  }(client)));
  const std::string log = mock->log();
  for (const char* kind : kKinds) {
    const std::string hints = "{\"desktop-entry\": \"app.korvane.client\"";
    const std::string picture = ", \"image-path\": \"" + (folder / (std::string(kind) + ".svg")).string() + "\"}";
    const std::string expected =
        "\"About " + std::string(kind) + "\" \"body\" [] " + hints + (std::string(kind) == "lock" ? "}" : picture);
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  dbus_test::drain(io);
}

// Plain filled shapes in the tray icons' grey, inside the view box, that both renderers draw the
// same: they may differ only along the shapes' edges, where each smooths its own way.
TEST(NotifyPictures, BothRenderersDrawEachPictureAlike) {
  Scratch scratch;
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    const fs::path svg = fs::path(KORVANE_PICTURES_SOURCE) / (std::string(kind) + ".svg");
    auto gtk = svg_render::render(svg_render::Renderer::librsvg, svg, 200, scratch.dir);
    auto qt = svg_render::render(svg_render::Renderer::qt, svg, 200, scratch.dir);
    ASSERT_TRUE(gtk && qt);
    size_t opaque = 0, apart = 0;
    for (size_t i = 0; i < gtk->rgba.size(); i += 4) {
      const uint8_t a = gtk->rgba[i + 3], b = qt->rgba[i + 3];
      if (std::abs(int(a) - int(b)) > 96) ++apart;
      if (a == 255) {
        ++opaque;
        for (size_t c = 0; c < 3; ++c) EXPECT_EQ(gtk->rgba[i + c], 0xbe) << "pixel " << i / 4;
      }
    }
    EXPECT_GT(opaque, 200u * 200u / 8) << "the picture draws something";
    EXPECT_EQ(apart, 0u);
  }
}
