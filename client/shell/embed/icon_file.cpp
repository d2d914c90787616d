/*
 * Decodes the PNG images of a Windows icon file into RGBA. The header check gives the image count.
 * Each directory entry gives an image's sides and byte range, and libpng's simplified API reads
 * the PNG there, whose dimensions must match the entry. Both public functions share the header
 * check; the list version also checks that every entry fits before decoding them in order.
 */
#include "client/shell/embed/icon_file.hpp"

#include <png.h>

namespace tarnwick::shell::embed {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Reads `width` bytes (at most 4) at `at` as an unsigned little-endian number, with the caller
// keeping them within `bytes`; e.g. 0x01 0x02 give 0x0201 = 513.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// A directory entry gives 0 for a side of 256 pixels.
int side(std::string_view bytes, std::size_t at) {
  const int value = static_cast<unsigned char>(bytes[at]);
  return value == 0 ? 256 : value;
}

// The header's image count, or why the file is no icon file.
std::expected<std::size_t, std::string> image_count(std::string_view ico) {
  // Requires the header plus at least one directory entry, so entry 0 can be read without further
  // checks.
  if (ico.size() < kHeaderSize + kEntrySize) return std::unexpected("icon file too short");
  if (little_endian(ico, 0, 2) != 0 || little_endian(ico, 2, 2) != 1) {
    return std::unexpected("not an icon file");
  }
  const std::size_t count = little_endian(ico, 4, 2);
  if (count == 0) return std::unexpected("icon file holds no image");
  return count;
}

// The image of directory entry `index`, called `name` in the messages ("the first image").
std::expected<IconImage, std::string> decode_image(std::string_view ico, std::size_t index,
                                                   const std::string& name) {
  const std::size_t entry = kHeaderSize + index * kEntrySize;
  const int width = side(ico, entry);
  const int height = side(ico, entry + 1);
  const std::size_t size = little_endian(ico, entry + 8, 4);
  const std::size_t offset = little_endian(ico, entry + 12, 4);
  // Ordered so no sum can wrap: offset 100 with size 50 in a 120-byte file fails, because 50 > 120
  // - 100.
  if (offset > ico.size() || size > ico.size() - offset) {
    return std::unexpected(name + " lies outside the icon file");
  }
  const std::string_view image = ico.substr(offset, size);
  if (!image.starts_with(kPngSignature)) return std::unexpected(name + " is not stored as PNG");

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, image.data(), image.size())) {
    return std::unexpected(name + " does not decode: " + png.message);
  }
  // An entry's 0 has already become 256 here, so a 256-pixel PNG matches its entry.
  if (static_cast<int>(png.width) != width || static_cast<int>(png.height) != height) {
    png_image_free(&png);
    return std::unexpected(name + "'s size differs from its directory entry");
  }
  png.format = PNG_FORMAT_RGBA;
  // With the RGBA format, PNG_IMAGE_SIZE gives width * height * 4 bytes; the stride of 0 in the
  // call below means rows packed without padding.
  IconImage out{width, height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(name + " does not decode: " + message);
  }
  return out;
}

}  // namespace

std::expected<IconImage, std::string> first_icon_image(std::string_view ico) {
  auto count = image_count(ico);
  if (!count) return std::unexpected(count.error());
  return decode_image(ico, 0, "the first image");
}

std::expected<std::vector<IconImage>, std::string> icon_images(std::string_view ico) {
  auto count = image_count(ico);
  if (!count) return std::unexpected(count.error());
  // Every entry must lie within the file: a 38-byte file has room for (38 - 6) / 16 = 2 entries.
  if (*count > (ico.size() - kHeaderSize) / kEntrySize) return std::unexpected("icon file too short");
  std::vector<IconImage> images;
  for (std::size_t i = 0; i < *count; ++i) {
    auto image = decode_image(ico, i, i == 0 ? "the first image" : "image " + std::to_string(i + 1));
    if (!image) return std::unexpected(image.error());
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace tarnwick::shell::embed
