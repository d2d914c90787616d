#pragma once
// One open file descriptor, owned: closed when its owner goes, handed on by moving.
#include <unistd.h>

#include <utility>

namespace tarnwick::platform {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor to a caller who closes it; this one then owns nothing.
  int release() { return std::exchange(fd_, -1); }

  // Closes it now; false when the close failed (where a write's failure may first show).
  bool close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_;
};

}  // namespace tarnwick::platform
