#pragma once
// The images of an icon file (.ico) whose images are stored as PNG, decoded to RGBA.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::shell::embed {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, red, green, blue, alpha, rows from the top
};

// The first image of `ico`; fails on a malformed file, an image that is not PNG, or a PNG whose
// size differs from its directory entry.
std::expected<IconImage, std::string> first_icon_image(std::string_view ico);

// Every image of `ico`, in the file's order; fails as above on any of them.
std::expected<std::vector<IconImage>, std::string> icon_images(std::string_view ico);

}  // namespace tarnwick::shell::embed
