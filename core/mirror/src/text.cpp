#include <korvane/mirror/text.hpp>

#include <base/text.hpp>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace korvane::mirror {

const std::vector<std::string> kUiFontPaths = {
    "/usr/share/fonts/truetype/ubuntu/Ubuntu-R.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/noto/NotoSans-Regular.ttf",
};

struct UiFont::Impl {
  std::vector<uint8_t> bytes;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Impl() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

UiFont::UiFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UiFont::~UiFont() = default;

std::unique_ptr<UiFont> load_ui_font(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    auto impl = std::make_unique<UiFont::Impl>();
    impl->bytes = std::move(bytes);
    if (FT_Init_FreeType(&impl->library) != 0) return nullptr;
    if (FT_New_Memory_Face(impl->library, impl->bytes.data(), static_cast<FT_Long>(impl->bytes.size()), 0,
                           &impl->face) != 0 ||
        !FT_IS_SCALABLE(impl->face)) {
      return nullptr;
    }
    return std::make_unique<UiFont>(std::move(impl));
  }
  return nullptr;
}

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    pos += base::utf8_decode_lossy(text, pos, cp);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

TextImage render_text(const UiFont& font, std::span<const std::string> lines, Rgba box, double s) {
  FT_Face face = font.impl().face;
  double units = static_cast<double>(face->ascender) - face->descender;
  if (units <= 0) units = face->units_per_EM;
  double scale = s / units;
  double line_gap = std::max(0.0, static_cast<double>(face->height) - units);
  double line_height = s + line_gap * scale;
  double pad = 0.6 * s;
  // Font units map to pixels by scale: the em is scale x units_per_EM pixels.
  double ppem = scale * face->units_per_EM;
  FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(ppem * 64)), 72, 72);

  std::vector<std::u32string> text;
  double widest = 0;
  for (const auto& line : lines) {
    text.push_back(code_points(line));
    double w = 0;
    for (char32_t cp : text.back()) {
      FT_UInt glyph = FT_Get_Char_Index(face, cp);
      if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
        w += face->glyph->metrics.horiAdvance * scale;
      }
    }
    widest = std::max(widest, w);
  }
  auto side = [](double v) { return static_cast<uint32_t>(std::clamp(std::ceil(v), 1.0, 4096.0)); };
  TextImage img;
  img.width = side(widest + 2 * pad);
  img.height = side(2 * pad + text.size() * line_height);
  img.rgba.resize(size_t{img.width} * img.height * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = box.r;
    img.rgba[i + 1] = box.g;
    img.rgba[i + 2] = box.b;
    img.rgba[i + 3] = box.a;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    double baseline = pad + i * line_height + face->ascender * scale;
    double pen = pad;
    for (char32_t cp : text[i]) {
      FT_UInt glyph = FT_Get_Char_Index(face, cp);
      // Sub-pixel placement: shift the outline by the pen's fraction before rasterising.
      double fx = pen - std::floor(pen), fy = baseline - std::floor(baseline);
      FT_Vector delta{static_cast<FT_Pos>(std::lround(fx * 64)), static_cast<FT_Pos>(std::lround(-fy * 64))};
      FT_Set_Transform(face, nullptr, &delta);
      if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) == 0) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        long ox = static_cast<long>(std::floor(pen)) + face->glyph->bitmap_left;
        long oy = static_cast<long>(std::floor(baseline)) - face->glyph->bitmap_top;
        for (unsigned r = 0; r < bm.rows; ++r) {
          long y = oy + r;
          if (y < 0 || y >= static_cast<long>(img.height)) continue;
          for (unsigned c = 0; c < bm.width; ++c) {
            long x = ox + c;
            if (x < 0 || x >= static_cast<long>(img.width)) continue;
            uint8_t v = bm.buffer[r * bm.pitch + c];
            uint8_t* px = &img.rgba[(size_t(y) * img.width + size_t(x)) * 4];
            for (int k = 0; k < 3; ++k) px[k] = std::max(px[k], v);
          }
        }
      }
      FT_Set_Transform(face, nullptr, nullptr);
      if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0) {
        pen += face->glyph->metrics.horiAdvance * scale;
      }
    }
  }
  return img;
}

}  // namespace korvane::mirror
