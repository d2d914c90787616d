/*
 * Batches UDP datagrams through fixed slots mapped as one anonymous region: the reader fills them
 * with one recvmmsg and hands datagrams out one at a time, cutting any merged message apart by its
 * GRO segment size, while the sender collects them and flushes with sendmmsg. Each sender message
 * carries a run of equal-sized datagrams with a UDP_SEGMENT size. A refused segmented send narrows
 * or turns off segmenting for later sends. fill() must come before take(), and take() is only
 * valid while pending().
 */
#include "service/tunnel/datagram_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Defined only when the system headers lack it, so the option can still be requested by number.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarnwick::tunnel {

namespace {
// What one segmented send may carry: the system takes at most 64 segments, and the whole must fit
// in one IPv4 datagram.
constexpr std::size_t kMaxSegments = 64;
// 65535 minus the 20-byte IPv4 header and 8-byte UDP header gives 65507 bytes per segmented send.
constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;
// 64 slots of 65536 bytes, so 4 MiB are mapped per DatagramSlots.
constexpr std::size_t kSlotsBytes = kDatagramBatch * kDatagramRoom;
}  // namespace

DatagramSlots::DatagramSlots() {
  void* mapped = ::mmap(nullptr, kSlotsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // On failure memory_ stays null and allocated() reports false.
  if (mapped != MAP_FAILED) memory_ = static_cast<std::uint8_t*>(mapped);
}

DatagramSlots::~DatagramSlots() {
  if (memory_ != nullptr) ::munmap(memory_, kSlotsBytes);
}

DatagramReader::DatagramReader() {
  // Without slots the headers stay empty, so callers must check allocated() before use.
  if (!slots_.allocated()) return;
  for (std::size_t i = 0; i < kDatagramBatch; ++i) {
    const auto room = slots_.slot(i);
    iov_[i] = iovec{room.data(), room.size()};
    headers_[i].msg_hdr = msghdr{};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
}

bool DatagramReader::take_merged(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int DatagramReader::fill(int fd) {
  next_ = count_ = 0;
  offset_ = segment_ = 0;
  for (std::size_t i = 0; i < kDatagramBatch; ++i) {
    // recvmmsg overwrites msg_controllen with the length it wrote, so the full room is restored
    // before every read.
    headers_[i].msg_hdr.msg_control = control_[i].data();
    headers_[i].msg_hdr.msg_controllen = kControlRoom;
  }
  const int got =
      ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(kDatagramBatch), MSG_DONTWAIT, nullptr);
  if (got > 0) {
    count_ = static_cast<std::size_t>(got);
    // Primes the first message's segment size so that take() starts cutting correctly.
    segment_ = segment_size(0);
  }
  return got;
}

std::size_t DatagramReader::segment_size(std::size_t i) const {
  const msghdr& header = headers_[i].msg_hdr;
  if (header.msg_controllen == 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    // A size not smaller than the message means nothing was merged, so the message is taken whole.
    return size > 0 && static_cast<std::size_t>(size) < headers_[i].msg_len ? static_cast<std::size_t>(size)
                                                                            : 0;
  }
  return 0;
}

std::span<const std::uint8_t> DatagramReader::take() {
  const std::size_t i = next_;
  const auto* base = static_cast<const std::uint8_t*>(iov_[i].iov_base);
  const std::size_t length = headers_[i].msg_len;
  std::span<const std::uint8_t> datagram;
  if (segment_ == 0) {
    datagram = {base, length};
    offset_ = length;
  } else {
    // A 3000-byte message with segment 1400 yields 1400, 1400, then min(1400, 200) = 200.
    const std::size_t size = std::min(segment_, length - offset_);
    datagram = {base + offset_, size};
    offset_ += size;
  }
  if (offset_ >= length) {
    offset_ = 0;
    // Only when the message is used up does the reader move on and read the next message's segment
    // size.
    if (++next_ < count_) segment_ = segment_size(next_);
  }
  return datagram;
}

DatagramSender::DatagramSender() = default;

void DatagramSender::add(std::size_t size) {
  // Too large a size, or a full batch, drops the datagram silently.
  if (full() || size > kDatagramRoom) return;
  sizes_[count_] = static_cast<std::uint32_t>(size);
  iov_[count_] = iovec{slots_.slot(count_).data(), size};
  ++count_;
}

std::size_t DatagramSender::run_length(std::size_t first) const {
  const std::uint32_t size = sizes_[first];
  // A datagram goes alone once segmenting is off or its size exceeds the learned ceiling.
  if (!segmenting_ || size > largest_segment_) return 1;
  std::size_t bytes = size;
  std::size_t n = 1;
  // Equal sizes, and at most one shorter datagram to end the run: that is how the system cuts it.
  while (first + n < count_ && n < kMaxSegments && sizes_[first + n] <= size && sizes_[first + n] > 0 &&
         bytes + sizes_[first + n] <= kMaxSegmentedBytes) {
    bytes += sizes_[first + n];
    ++n;
    // For sizes 1400, 1400, 900, 1400 the run is 3: the shorter 900 ends it.
    if (sizes_[first + n - 1] < size) break;
  }
  return n;
}

bool DatagramSender::learn_from_refusal(std::size_t first, int error) {
  switch (error) {
    case EMSGSIZE:
      // One segment and its headers exceed the path's MTU.
      largest_segment_ = sizes_[first] - 1;
      return true;
    case EIO:
    case EINVAL:  // what some systems answer for a segment beyond the MTU as well
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      segmenting_ = false;  // this path cannot segment: send them one by one from now on
      return true;
    default: return false;
  }
}

DatagramSender::Outcome DatagramSender::send(int fd) {
  Outcome outcome;
  std::array<mmsghdr, kDatagramBatch> messages{};
  std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kDatagramBatch> controls{};
  std::array<std::size_t, kDatagramBatch> runs{};
  while (sent_ < count_) {
    std::size_t n = 0;
    for (std::size_t at = sent_; at < count_; ++n) {
      const std::size_t run = run_length(at);
      runs[n] = run;
      msghdr& message = messages[n].msg_hdr;
      message = msghdr{};
      message.msg_iov = &iov_[at];
      message.msg_iovlen = run;
      if (run > 1) {
        message.msg_control = controls[n].data();
        message.msg_controllen = controls[n].size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The run's first size is its common segment size; only its last datagram may be shorter.
        const auto segment = static_cast<std::uint16_t>(sizes_[at]);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
      }
      at += run;
    }
    const int done = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (done > 0) {
      for (int i = 0; i < done; ++i) {
        // sendmmsg may accept only some messages; sent_ advances by their runs and the loop sends
        // the rest.
        sent_ += runs[static_cast<std::size_t>(i)];
        outcome.sent += runs[static_cast<std::size_t>(i)];
      }
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      outcome.would_block = true;
      return outcome;
    }
    // Only a multi-datagram run can be retried in another form; a lone datagram that fails is
    // dropped.
    if (runs[0] > 1 && learn_from_refusal(sent_, error)) continue;
    outcome.error = error;
    outcome.dropped = runs[0];
    sent_ += runs[0];
    // Once every datagram is sent or dropped, the batch starts over empty.
    if (sent_ == count_) count_ = sent_ = 0;
    return outcome;
  }
  count_ = sent_ = 0;
  return outcome;
}

}  // namespace tarnwick::tunnel
