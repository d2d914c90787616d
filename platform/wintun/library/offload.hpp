#pragma once
// The TUN device hands over packets behind a virtio_net_hdr: large TCP segments (TSO) and large
// UDP ones (USO) that the system left for us to cut, and packets whose checksum it left for us to
// finish. The adapter
// carries only plain IP packets, so each frame is turned into packets here, with every length
// in the header and the packet checked before it is used.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tarnwick::wintun_library {

inline constexpr std::size_t kVnetHeaderSize = 10;  // struct virtio_net_hdr

// Cuts one frame (virtio_net_hdr, then the packet) into plain IP packets with complete
// checksums, handing each to `emit` in order; each lies in `scratch` (at least 65,535 bytes) or
// in `frame`, valid only during the call. Returns false, having emitted nothing, when the frame
// is malformed or asks for an offload it does not know.
bool split_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> scratch,
                 const std::function<void(std::span<const std::uint8_t>)>& emit);

// Writes `packets` (plain IP packets, in order) as frames for the device: runs of TCP segments
// that follow one another in one flow become one large segment behind a header that asks the
// system to cut it again, as its own receive path would have merged them; every other packet
// goes alone behind an empty header. `write` gets each frame as pieces valid during the call.
void coalesce_packets(std::span<const std::span<const std::uint8_t>> packets,
                      const std::function<void(std::span<const std::span<const std::uint8_t>>)>& write);

// The Internet checksum's ones' complement sum of `bytes` added to `sum`, not yet folded.
std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum);
// Folds a sum to 16 bits and complements it.
std::uint16_t checksum_finish(std::uint32_t sum);

}  // namespace tarnwick::wintun_library
