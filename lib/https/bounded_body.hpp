#pragma once
// A reply's body collected up to a limit. The piece that would take it past the limit is refused,
// which makes curl stop the transfer there: whatever a server sends, no more than the limit is
// ever held.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::https {

class BoundedBody {
 public:
  explicit BoundedBody(std::size_t limit) : limit_(limit) {}

  // The body sink of an HttpRequest: false, and nothing kept, once `piece` would pass the limit.
  bool take(std::string_view piece) {
    if (piece.size() > limit_ - bytes_.size()) {
      overflowed_ = true;
      return false;
    }
    bytes_.append(piece);
    return true;
  }
  bool overflowed() const { return overflowed_; }
  std::string release() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool overflowed_ = false;
};

}  // namespace tarnwick::https
