// The window's words: one TrueType font read from a fixed list of places, and lines of text
// rendered as an RGBA image, a padded box of one colour with white anti-aliased glyphs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mirror {

// The places the font is looked for, in order.
extern const std::vector<std::string> kUiFontPaths;

class UiFont {
 public:
  ~UiFont();
  UiFont(const UiFont&) = delete;
  UiFont& operator=(const UiFont&) = delete;
  struct Impl;
  explicit UiFont(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The first file of paths that can be read, parsed as a font (face 0); none when it does not
// parse (later paths are not tried) or when no file can be read.
std::unique_ptr<UiFont> load_ui_font(const std::vector<std::string>& paths = kUiFontPaths);

struct TextImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // R, G, B, A per pixel
};

// A colour as R, G, B, A.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The lines at text size size_px on the box colour; each side 1 to 4096 pixels.
TextImage render_text(const UiFont& font, std::span<const std::string> lines, Rgba box, double size_px);

}  // namespace korvane::mirror
