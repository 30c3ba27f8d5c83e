/*
 * Turns the last decoded picture into a PNG file in the user's pictures folder. take_screenshot
 * leads the way: it converts the planes to RGB, finds the folder, builds a file name from the
 * phone's name and the time, and writes the file. Every outcome, failures included, comes back as
 * a sentence to show the user.
 */
#include <korvane/mirror/picture.hpp>

#include <base/text.hpp>
#include <base/user_dirs.hpp>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::mirror {

std::optional<RgbImage> i420_to_rgb24(const Picture& p) {
  uint64_t w = p.width, h = p.height;
  // Halves rounded up: a width of 5 has 3 chroma columns, the last serving a single pixel column.
  uint64_t cw = w - w / 2, ch = h - h / 2;
  // The last row needs only its visible bytes, not a full stride: 640x480 with a stride of 704
  // needs 640 + 479 * 704 = 337856 bytes. Zero height is split off because `h - 1` would wrap.
  uint64_t luma_need = h == 0 ? w : w + (h - 1) * uint64_t{p.luma_stride};
  uint64_t chroma_need = ch == 0 ? cw : cw + (ch - 1) * uint64_t{p.chroma_stride};
  if (p.y.size() < luma_need || p.u.size() < chroma_need || p.v.size() < chroma_need) return std::nullopt;
  RgbImage out{p.width, p.height, base::Bytes(w * h * 3)};
  // The sums below can leave the byte range, so they are rounded and clamped before the cast.
  auto clamp8 = [](float x) { return static_cast<uint8_t>(std::clamp<long>(std::lround(x), 0, 255)); };
  uint8_t* o = out.pixels.data();
  for (uint64_t r = 0; r < h; ++r) {
    const uint8_t* yrow = p.y.data() + r * p.luma_stride;
    const uint8_t* urow = p.u.data() + (r / 2) * p.chroma_stride;
    const uint8_t* vrow = p.v.data() + (r / 2) * p.chroma_stride;
    for (uint64_t c = 0; c < w; ++c) {
      // With neutral chroma of 128, luma 16 gives 0 and luma 235 gives 219 * 1.164, which rounds
      // to 255. One chroma sample serves a 2 by 2 block of pixels.
      float y = (static_cast<float>(yrow[c]) - 16.0f) * 1.164f;
      float u = static_cast<float>(urow[c / 2]) - 128.0f;
      float v = static_cast<float>(vrow[c / 2]) - 128.0f;
      *o++ = clamp8(y + 1.596f * v);
      *o++ = clamp8(y - 0.392f * u - 0.813f * v);
      *o++ = clamp8(y + 2.017f * u);
    }
  }
  return out;
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace

std::string screenshot_dir(std::string_view home, std::optional<std::string_view> user_dirs) {
  std::optional<std::string> pictures;
  if (user_dirs) pictures = base::user_dirs::lookup(home, *user_dirs, "XDG_PICTURES_DIR");
  return join(pictures ? *pictures : join(home, "Pictures"), "KorVane");
}

// Keeps letters, digits, spaces, parentheses, hyphens and underscores from the first 64 characters
// and turns the rest into underscores, slashes and dots included, so the phone's name cannot add a
// path component. "A/B.c" at 1700 gives "A_B_c 1700.png"; a name with nothing but spaces becomes
// "Phone".
std::string screenshot_file_name(std::string_view phone_name, uint64_t ms) {
  // Created once and used only for classification, so the result does not depend on the process
  // locale. If it cannot be created, non-ASCII characters become underscores.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string cleaned;
  size_t pos = 0;
  for (int count = 0; pos < phone_name.size() && count < 64; ++count) {
    char32_t cp;
    size_t n = base::utf8_decode_lossy(phone_name, pos, cp);
    bool keep = cp == U' ' || cp == U'(' || cp == U')' || cp == U'-' || cp == U'_';
    if (!keep && cp != 0xFFFD) {
      keep = cp < 0x80 ? std::isalnum(static_cast<int>(cp)) != 0
                       : (utf8 != nullptr && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0);
    }
    if (keep) {
      cleaned.append(phone_name.substr(pos, n));
    } else {
      cleaned += '_';
    }
    pos += n;
  }
  std::string_view name = trim(cleaned);
  return std::string(name.empty() ? std::string_view("Phone") : name) + " " + std::to_string(ms) + ".png";
}

namespace {

bool encode_png(std::FILE* file, const RgbImage& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by jumping back here, so this must come before the first write call. The
  // file stays open for the caller to close.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t r = 0; r < image.height; ++r) {
    png_write_row(png, image.pixels.data() + size_t{r} * image.width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Writes to a temporary name beside the target and renames it at the end, so a failed write never
// leaves a partial file under the final name.
bool write_png(const std::filesystem::path& path, const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return false;
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  // The stream uses this buffer until fclose, so it must outlive the stream; static storage per
  // thread also keeps two threads from sharing it.
  static thread_local char buffer[8192];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  bool ok = encode_png(file, image);
  // The call stands before `&& ok` so that flushing and closing happen even after an earlier
  // failure.
  ok = std::fflush(file) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(temp, path, ec);
    ok = !ec;
  }
  if (!ok) std::filesystem::remove(temp, ec);
  return ok;
}

std::string take_screenshot(const std::optional<Picture>& picture, std::string_view phone_name, const char* home,
                            uint64_t wall_ms) {
  if (!picture) return "Nothing to save yet";
  auto rgb = i420_to_rgb24(*picture);
  if (!rgb) return "The screenshot could not be made";
  if (home == nullptr) return "No pictures folder to save into";
  std::optional<std::string> user_dirs;
  {
    std::ifstream in(join(home, ".config/user-dirs.dirs"), std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) {
        std::string s = text.str();
        // Text that is not valid UTF-8 is treated like a missing file, which leads to the default
        // folder under home.
        if (base::utf8_valid(s)) user_dirs = std::move(s);
      }
    }
  }
  std::filesystem::path folder = screenshot_dir(home, user_dirs);
  std::filesystem::path file = folder / screenshot_file_name(phone_name, wall_ms);
  std::error_code ec;
  // An existing folder is not an error here, so repeated screenshots pass through.
  std::filesystem::create_directories(folder, ec);
  if (ec || !write_png(file, *rgb)) return "The screenshot could not be saved";
  return "Saved to " + file.string();
}

}  // namespace korvane::mirror
