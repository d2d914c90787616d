#include "service/server/request_token.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

#include "lib/text/utf8.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"
#include "protocol/profile.hpp"

namespace tarnwick::service {
namespace {

// The calling thread's file-system identity as another user's until destroyed: what it opens
// meanwhile is checked against that user's rights, not root's. Only this thread changes.
class ActingAsUser {
 public:
  ActingAsUser(uid_t uid, gid_t gid)
      : previous_gid_(static_cast<gid_t>(::setfsgid(gid))),
        previous_uid_(static_cast<uid_t>(::setfsuid(uid))) {
    // Each call answers the identity before it: asking again with an invalid id tells whether
    // the change was made.
    const bool changed = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
                         static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
    // A service that runs without root cannot change it, and needs not: its own rights are an
    // ordinary account's already.
    ok_ = changed || ::geteuid() != 0;
  }
  ~ActingAsUser() {
    ::setfsuid(previous_uid_);
    ::setfsgid(previous_gid_);
  }
  ActingAsUser(const ActingAsUser&) = delete;
  ActingAsUser& operator=(const ActingAsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  gid_t previous_gid_;
  uid_t previous_uid_;
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> find_request_token(const platform::Places& places, uid_t uid) {
  const auto account = platform::account_of(uid);
  if (!account) return std::nullopt;
  const ActingAsUser as_user(uid, account->gid);
  if (!as_user.ok()) return std::nullopt;
  const auto token_file = profile::request_token_file(places, *account);
  const auto content = platform::read_own_file(token_file, uid);
  if (!content) return std::nullopt;
  // White space in the Unicode sense, as the client's own trimming of the file understands it.
  const auto token = text::trim_unicode_space(*content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool tokens_equal(std::string_view presented, std::string_view expected) noexcept {
  if (presented.size() != expected.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i])));
  }
  return difference == 0;
}

}  // namespace tarnwick::service
