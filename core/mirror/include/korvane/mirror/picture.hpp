// Screenshots: the phone's picture converted to RGB (BT.601 limited range) and saved as a PNG
// file in the user's pictures folder, subfolder "KorVane".
#pragma once

#include <korvane/mirror/video.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::mirror {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  base::Bytes pixels;  // R, G, B per pixel, rows top to bottom without padding
};

// None when the planes are too short for the picture's size and strides.
std::optional<RgbImage> i420_to_rgb24(const Picture& picture);

// The pictures folder (from the user-dirs text, else home/Pictures) joined with "KorVane".
std::string screenshot_dir(std::string_view home, std::optional<std::string_view> user_dirs);
// "<cleaned phone name> <ms>.png".
std::string screenshot_file_name(std::string_view phone_name, uint64_t ms);

// Writes the image as a PNG file: into a temporary sibling that is renamed over the path, and
// removed when anything fails, so no partial file is left under the final name.
bool write_png(const std::filesystem::path& path, const RgbImage& image);

// Saves a screenshot and returns the notice to show.
std::string take_screenshot(const std::optional<Picture>& picture, std::string_view phone_name,
                            const char* home, uint64_t wall_ms);

}  // namespace korvane::mirror
