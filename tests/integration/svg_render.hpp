// SVG documents drawn by the two renderers that desktop panels and notification servers use:
// librsvg (GTK's, through rsvg-convert) and Qt's SVG module (through render_svg_qt.py, headless),
// each into a square of straight RGBA pixels read back with libpng.
//
// Needs KORVANE_SVG_RENDER_DIR (the folder of render_svg_qt.py) and KORVANE_SYSTEM_PYTHON (the
// Debian python3 that has PyQt5) defined by the test target, and libpng linked.
#pragma once

#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace svg_render {

namespace fs = std::filesystem;

enum class Renderer { librsvg, qt };

inline const char* renderer_name(Renderer r) { return r == Renderer::librsvg ? "librsvg" : "Qt"; }

// A scratch folder for the renderers' pictures, made empty and removed with everything in it.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvane-svg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

struct Pixel {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Image {
  uint32_t size = 0;
  std::vector<uint8_t> rgba;
  // The pixel that covers the point (x, y) of a view box of `box` units on a side.
  Pixel at(double x, double y, double box) const {
    auto index = [&](double v) {
      auto i = static_cast<int64_t>(v * size / box);
      return static_cast<uint32_t>(std::clamp<int64_t>(i, 0, size - 1));
    };
    const uint8_t* p = &rgba[(static_cast<size_t>(index(y)) * size + index(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

namespace detail {

inline bool run(std::vector<std::string> args, bool headless_qt) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  }
  if (headless_qt) env.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::optional<Image> read_png(const fs::path& file, uint32_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (image.width != size || image.height != size) {
    png_image_free(&image);
    return std::nullopt;
  }
  Image out;
  out.size = size;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace detail

// Draws the document at `svg` into `size` by `size` pixels on a transparent background; none when
// the renderer fails or leaves no picture of that size. `scratch` is a folder for the PNG.
inline std::optional<Image> render(Renderer renderer, const fs::path& svg, uint32_t size, const fs::path& scratch) {
  const fs::path png = scratch / (svg.stem().string() + "-" + renderer_name(renderer) + ".png");
  std::error_code ec;
  fs::remove(png, ec);
  const std::string side = std::to_string(size);
  bool ok = renderer == Renderer::librsvg
                ? detail::run({"/usr/bin/rsvg-convert", "-w", side, "-h", side, "-o", png, svg}, false)
                : detail::run({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_SVG_RENDER_DIR) + "/render_svg_qt.py", svg,
                               png, side},
                              true);
  if (!ok) return std::nullopt;
  return detail::read_png(png, size);
}

// Writes `text` to `file` and draws it.
inline std::optional<Image> render_text(Renderer renderer, std::string_view text, const fs::path& file,
                                        uint32_t size) {
  std::ofstream(file, std::ios::binary) << text;
  return render(renderer, file, size, file.parent_path());
}

}  // namespace svg_render
