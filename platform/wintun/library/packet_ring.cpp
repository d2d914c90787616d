#include "platform/wintun/library/packet_ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::wintun_library {

PacketRing::~PacketRing() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

int PacketRing::map(std::uint32_t capacity, std::uint32_t max_packet) {
  if (base_ != nullptr || capacity == 0 || capacity % 8 != 0 || entry_length(max_packet) > capacity) {
    return EINVAL;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (std::size_t{capacity} + entry_length(max_packet) + page - 1) / page * page;
  // Pages are only backed once touched; see the start-over rule in the header.
  void* memory =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return errno;
  base_ = static_cast<std::uint8_t*>(memory);
  mapped_ = size;
  capacity_ = capacity;
  max_packet_ = max_packet;
  return 0;
}

std::uint8_t* PacketRing::reserve(std::uint32_t max_size) {
  if (base_ == nullptr || reserved_ || max_size > max_packet_) return nullptr;
  const std::uint32_t need = entry_length(max_size);
  if (used_ == 0) head_ = tail_ = 0;
  // Entries lie in [head, tail) with room from the tail on (the slack takes what passes the
  // end), or, once the tail has wrapped to the front, only between tail and head.
  const bool wrapped = used_ > 0 && tail_ <= head_;
  if (wrapped && head_ - tail_ < need) return nullptr;
  reserved_ = true;
  reserved_length_ = need;
  return base_ + tail_ + sizeof(Header);
}

void PacketRing::commit(std::uint32_t size) {
  if (!reserved_) return;
  reserved_ = false;
  const std::uint32_t length = entry_length(size);
  if (length > reserved_length_) return;
  *header_at(tail_) = Header{size, in_use};
  used_ += length;
  tail_ = after(tail_, length);
}

void PacketRing::cancel() { reserved_ = false; }

PacketRing::Header* PacketRing::header_of(const std::uint8_t* packet) const {
  if (base_ == nullptr || packet < base_ + sizeof(Header) || packet >= base_ + capacity_ + sizeof(Header)) {
    return nullptr;
  }
  const auto offset = static_cast<std::uint32_t>(packet - base_) - static_cast<std::uint32_t>(sizeof(Header));
  if (offset % 8 != 0) return nullptr;
  Header* header = header_at(offset);
  return header->state == in_use ? header : nullptr;
}

std::uint32_t PacketRing::size_of(const std::uint8_t* packet) const {
  const Header* header = header_of(packet);
  return header != nullptr ? header->size : 0;
}

void PacketRing::release(const std::uint8_t* packet) {
  Header* header = header_of(packet);
  if (header == nullptr) return;
  header->state = released;
  while (used_ > 0) {
    Header* oldest = header_at(head_);
    if (oldest->state != released) break;
    const std::uint32_t length = entry_length(oldest->size);
    oldest->state = 0;
    used_ -= length;
    head_ = after(head_, length);
  }
  if (used_ == 0) head_ = tail_ = 0;
}

}  // namespace tarnwick::wintun_library
