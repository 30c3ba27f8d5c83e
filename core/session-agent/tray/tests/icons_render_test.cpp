// The tray's two icons as the panels draw them: by librsvg (GTK panels) and by Qt's SVG renderer
// (Qt panels), each compared with the shapes the icons are made of. Every pixel must be the
// icon's grey, as opaque as the shapes cover it, so a renderer that skips part of the drawing, or
// paints something the shapes do not cover, is caught wherever it happens.
#include <korvane/session_agent/tray/tray.hpp>

#include "svg_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using korvane::session_agent::tray::icon_svg;
using svg_render::Renderer;
using svg_render::Scratch;

constexpr double kBox = 200;     // the view box's side
constexpr uint32_t kSize = 200;  // pixels on a side: one pixel per unit of the view box

double dist(double x, double y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

// The normal icon: the band (three quarters, the top-right one open), the L-shape in the open
// quarter, the centre disc with its top-right quarter filled out to the square corner.
bool normal_shapes(double x, double y) {
  const double r = dist(x, y, 100, 100);
  const bool band = r >= 60 && r <= 100 && !(x > 100 && y < 100);
  const bool ell = (x >= 110 && x <= 200 && y >= 0 && y <= 40) || (x >= 160 && x <= 200 && y >= 40 && y <= 90);
  const bool centre = r <= 50 || (x >= 100 && x <= 150 && y >= 50 && y <= 100);
  return band || ell || centre;
}

// The waiting icon: the same shapes outside the circle of radius 52 around (162, 38), and the dot
// of radius 36 around that point.
bool waiting_shapes(double x, double y) {
  const double r = dist(x, y, 162, 38);
  return (normal_shapes(x, y) && r >= 52) || r <= 36;
}

bool grey(svg_render::Pixel p) {
  auto near = [](uint8_t v) { return v >= 187 && v <= 193; };  // #bebebe is 190 in each channel
  return p.a >= 250 && near(p.r) && near(p.g) && near(p.b);
}
bool clear(svg_render::Pixel p) { return p.a <= 5; }

std::string show(svg_render::Pixel p) {
  std::ostringstream s;
  s << "rgba(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
  return s.str();
}

// Points named for what they show, in view-box units, with whether each icon covers them.
struct Point {
  const char* what;
  double x, y;
  bool normal, waiting;
};
const Point kPoints[] = {
    {"band, left", 20, 100, true, true},
    {"band, bottom", 100, 180, true, true},
    {"L-shape, top-left end outside the cut", 114, 5, true, true},
    {"L-shape, lower end outside the cut", 196, 86, true, true},
    {"centre shape, outside the cut", 140, 95, true, true},
    {"centre", 100, 100, true, true},
    {"gap, over the L-shape's top arm", 118, 38, true, false},
    {"gap, over the L-shape's right arm", 162, 82, true, false},
    {"gap, over the centre shape's corner", 131, 69, true, false},
    {"dot, its centre", 162, 38, true, true},
    {"dot, off its centre", 180, 20, true, true},
    {"top-left corner, outside every shape", 5, 5, false, false},
    {"between the band's end and the L-shape", 105, 20, false, false},
    {"between the centre shape and the band", 100, 45, false, false},
    {"open quarter, between the centre shape and the L-shape", 155, 95, false, false},
    {"bottom-right corner, outside the band", 190, 190, false, false},
};

void check_icon(Renderer renderer, bool waiting) {
  Scratch scratch;
  const std::string name = waiting ? "korvane-tray-waiting-symbolic" : "korvane-tray-symbolic";
  SCOPED_TRACE(name + " drawn by " + svg_render::renderer_name(renderer));
  auto image = svg_render::render_text(renderer, icon_svg(waiting), scratch.dir / (name + ".svg"), kSize);
  ASSERT_TRUE(image);
  auto covered = waiting ? waiting_shapes : normal_shapes;

  for (const auto& p : kPoints) {
    ASSERT_EQ(covered(p.x, p.y), waiting ? p.waiting : p.normal) << p.what;  // the table matches the shapes
    const auto px = image->at(p.x, p.y, kBox);
    if (waiting ? p.waiting : p.normal) {
      EXPECT_TRUE(grey(px)) << p.what << " (" << p.x << ", " << p.y << "): " << show(px);
    } else {
      EXPECT_TRUE(clear(px)) << p.what << " (" << p.x << ", " << p.y << "): " << show(px);
    }
  }

  // Every pixel, against the share of it that the shapes cover (16 by 16 samples): renderers
  // smooth edges in their own ways, so a pixel may be off by a quarter of full cover, no more.
  size_t wrong = 0;
  std::string first;
  for (uint32_t j = 0; j < kSize; ++j) {
    for (uint32_t i = 0; i < kSize; ++i) {
      int hits = 0;
      for (int sy = 0; sy < 16; ++sy)
        for (int sx = 0; sx < 16; ++sx)
          hits += covered((i + (sx + 0.5) / 16) * kBox / kSize, (j + (sy + 0.5) / 16) * kBox / kSize);
      const int expected = hits * 255 / 256;
      const auto px = image->at((i + 0.5) * kBox / kSize, (j + 0.5) * kBox / kSize, kBox);
      const bool colour = px.a < 128 || (std::abs(px.r - 190) <= 4 && std::abs(px.g - 190) <= 4 && std::abs(px.b - 190) <= 4);
      if (std::abs(px.a - expected) <= 64 && colour) continue;
      if (++wrong <= 5) {
        first += " (" + std::to_string(i) + "," + std::to_string(j) + ") covered " + std::to_string(expected) + ": " +
                 show(px) + ";";
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "pixels; first:" << first;
}

TEST(TrayIconsDrawn, NormalIconByLibrsvgAndQt) {
  for (auto r : {Renderer::librsvg, Renderer::qt}) check_icon(r, false);
}

TEST(TrayIconsDrawn, WaitingIconByLibrsvgAndQt) {
  for (auto r : {Renderer::librsvg, Renderer::qt}) check_icon(r, true);
}

}  // namespace
