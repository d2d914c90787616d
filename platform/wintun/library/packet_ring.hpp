#pragma once
// A ring of packets in one mapping of the session's capacity. Packets are laid one after another,
// each behind a small header, so nothing is allocated per packet; they may be given back in any
// order and their room is reclaimed from the oldest on. A packet may start anywhere in the ring
// and run past its end into a trailing slack of one largest packet, so every byte of the capacity
// is usable and a packet is never split. Whenever the ring empties it starts over at its
// beginning, so a caller that gives each packet back before taking the next only ever touches the
// first pages of a large ring. Not thread-safe: the session locks around it.
#include <cstddef>
#include <cstdint>

namespace tarnwick::wintun_library {

class PacketRing {
 public:
  PacketRing() = default;
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Maps `capacity` bytes (a multiple of 8) for packets of up to `max_packet` bytes; returns 0 or
  // an errno value.
  int map(std::uint32_t capacity, std::uint32_t max_packet);

  // Room for a packet of up to `max_size` bytes, or nullptr when the ring has none. At most one
  // reservation is open at a time; it ends with commit or cancel.
  std::uint8_t* reserve(std::uint32_t max_size);
  // The open reservation becomes a packet of `size` bytes (at most the reserved size).
  void commit(std::uint32_t size);
  void cancel();

  // Gives a committed packet back. A pointer that is not one of the ring's packets is ignored.
  void release(const std::uint8_t* packet);
  // The committed packet's size; 0 for a pointer that is not one.
  std::uint32_t size_of(const std::uint8_t* packet) const;

  bool empty() const { return used_ == 0; }

 private:
  struct Header {
    std::uint32_t size;
    std::uint32_t state;
  };
  static constexpr std::uint32_t in_use = 1;
  static constexpr std::uint32_t released = 2;

  static std::uint32_t entry_length(std::uint32_t size) {
    return static_cast<std::uint32_t>(sizeof(Header)) + ((size + 7u) & ~7u);
  }
  Header* header_at(std::uint32_t offset) const { return reinterpret_cast<Header*>(base_ + offset); }
  Header* header_of(const std::uint8_t* packet) const;

  // The offset after an entry: an entry that reaches the end of the ring is followed by one at 0.
  std::uint32_t after(std::uint32_t offset, std::uint32_t length) const {
    return offset + length >= capacity_ ? 0 : offset + length;
  }

  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t max_packet_ = 0;
  std::uint32_t head_ = 0;  // oldest entry
  std::uint32_t tail_ = 0;  // where the next entry goes
  std::uint32_t used_ = 0;  // bytes of the entries between head and tail
  // The open reservation.
  bool reserved_ = false;
  std::uint32_t reserved_length_ = 0;
};

}  // namespace tarnwick::wintun_library
