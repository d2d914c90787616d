// What the TUN device hands over is cut and finished by the adapter library: whatever the header
// and packet claim, it must read and write only inside the frame and its scratch buffer, and
// every packet it emits must be a real part of one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/wintun/library/offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::wintun_library::kVnetHeaderSize;
  using tarnwick::wintun_library::split_frame;
  // The frame in a buffer of its own size, so that any read past it is caught.
  std::vector<std::uint8_t> frame(data, data + size);
  std::vector<std::uint8_t> scratch(65535);
  std::size_t emitted = 0;
  std::size_t total = 0;
  const bool ok = split_frame(frame, scratch, [&](std::span<const std::uint8_t> packet) {
    const auto* begin = packet.data();
    const bool in_scratch =
        begin >= scratch.data() && begin + packet.size() <= scratch.data() + scratch.size();
    const bool in_frame = begin >= frame.data() && begin + packet.size() <= frame.data() + frame.size();
    if (packet.empty() || packet.size() > 65535 || (!in_scratch && !in_frame)) std::abort();
    std::uint32_t sum = 0;
    for (std::uint8_t byte : packet) sum += byte;  // every byte must be readable
    (void)sum;
    ++emitted;
    total += packet.size();
  });
  // A refused frame emits nothing; an accepted one at least one packet.
  if (!ok && emitted != 0) std::abort();
  if (ok && (emitted == 0 || size <= kVnetHeaderSize)) std::abort();
  (void)total;
  return 0;
}
