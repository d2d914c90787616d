#pragma once
// The packet loop's datagrams in batches: many read from the socket with one system call, and
// many sent with one, runs of equal-sized datagrams as one segmented send (UDP_SEGMENT) that the
// system cuts into datagrams again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/socket.h>

namespace tarnwick::tunnel {

inline constexpr std::size_t kDatagramRoom = 65536;  // the largest datagram or packet
inline constexpr std::size_t kDatagramBatch = 64;

// Room for kDatagramBatch datagrams of the largest size, mapped on its own: a slot's pages are
// only backed once a datagram lands there, and all of them go back to the system with the slots,
// whatever the allocator would have kept.
class DatagramSlots {
 public:
  DatagramSlots();
  ~DatagramSlots();
  DatagramSlots(const DatagramSlots&) = delete;
  DatagramSlots& operator=(const DatagramSlots&) = delete;
  bool allocated() const { return memory_ != nullptr; }
  std::span<std::uint8_t> slot(std::size_t i) const { return {memory_ + i * kDatagramRoom, kDatagramRoom}; }

 private:
  std::uint8_t* memory_ = nullptr;
};

// Datagrams read from a socket, handed out one by one.
class DatagramReader {
 public:
  DatagramReader();
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;
  bool allocated() const { return slots_.allocated(); }
  bool pending() const { return next_ < count_; }
  // Asks the system to hand consecutive datagrams of the socket's one flow over merged, as a
  // segmented send left the sender (UDP_GRO): one read then brings what a batch of them would,
  // and the reader cuts them apart again. False when the system does not offer it; the datagrams
  // then come one by one, as without it.
  static bool take_merged(int fd);
  // Reads what the socket holds, up to a batch of messages (a merged one counts once): the number
  // of messages read, or -1 with errno set.
  int fill(int fd);
  // The next datagram read; only while pending().
  std::span<const std::uint8_t> take();

 private:
  // The size of the datagrams merged into message `i`, or 0 when it is one datagram.
  std::size_t segment_size(std::size_t i) const;

  // Room for the control message that gives a merged message's datagram size.
  static constexpr std::size_t kControlRoom = 32;

  DatagramSlots slots_;
  std::array<iovec, kDatagramBatch> iov_{};
  std::array<mmsghdr, kDatagramBatch> headers_{};
  alignas(8) std::array<std::array<std::uint8_t, kControlRoom>, kDatagramBatch> control_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::size_t offset_ = 0;   // within message next_, where its next datagram starts
  std::size_t segment_ = 0;  // the size of message next_'s datagrams, 0 when it is one
};

// Datagrams gathered for the server and sent together, in the order they were added.
class DatagramSender {
 public:
  DatagramSender();
  bool allocated() const { return slots_.allocated(); }
  bool empty() const { return sent_ == count_; }
  bool full() const { return count_ == kDatagramBatch; }
  // Where the next datagram is to be written; only while !full().
  std::span<std::uint8_t> room() const { return slots_.slot(count_); }
  // The next datagram is the first `size` bytes of room().
  void add(std::size_t size);

  struct Outcome {
    bool would_block = false;  // the socket is full: wait until it is writable and call again
    int error = 0;             // errno of the datagrams dropped, when `dropped` > 0
    std::size_t dropped = 0;   // datagrams that failed and are given up
    std::size_t sent = 0;      // datagrams the system took in this call
  };
  // Sends what is pending until done, blocked or failed; the failed datagrams are given up and a
  // later call goes on with the rest. Starts over empty once everything is gone. A segmented send
  // that the system refuses is sent again in the form it takes, down to one datagram per message,
  // so that only a datagram the system refuses alone is given up.
  Outcome send(int fd);

 private:
  // The run of datagrams that one message carries from `first` on.
  std::size_t run_length(std::size_t first) const;

  // Learns, for the rest of the sender's life, from the system's refusal of the segmented send
  // that starts at `first`: true when the run can go again in another form.
  bool learn_from_refusal(std::size_t first, int error);

  DatagramSlots slots_;
  std::array<std::uint32_t, kDatagramBatch> sizes_{};
  std::array<iovec, kDatagramBatch> iov_{};
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  bool segmenting_ = true;  // until the system refuses UDP_SEGMENT
  // Segments above this size exceed what the path takes (a link narrower than the tunnel's
  // datagrams): such datagrams go one by one, and the system fragments them.
  std::size_t largest_segment_ = kDatagramRoom;
};

}  // namespace tarnwick::tunnel
