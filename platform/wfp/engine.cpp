#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nftables/libnftables.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/files/files.hpp"
#include "platform/wfp/ruleset.hpp"
#include "platform/wfp/wfp.hpp"

namespace tarnwick::wfp {

using detail::SessionState;

// One open engine: its own netlink socket (inside the nftables context), which owns the table.
class Engine {
 public:
  Engine(nft_ctx* ctx, std::string table_name, std::string lock_file, std::uint32_t wait_ms)
      : ctx_(ctx), table(std::move(table_name)), lock_path(std::move(lock_file)), txn_wait_ms(wait_ms) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    unlock();
    // Closing the socket makes the kernel delete the table this socket owns.
    nft_ctx_free(ctx_);
  }

  // Runs one batch of nftables commands, keeping what it prints when asked to.
  Result run(const std::string& commands, std::string* listing = nullptr) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
    const int rc = nft_run_cmd_from_buffer(ctx_, commands.c_str());
    const std::string errors = nft_ctx_get_error_buffer(ctx_);
    if (listing != nullptr) *listing = nft_ctx_get_output_buffer(ctx_);
    nft_ctx_unbuffer_output(ctx_);
    nft_ctx_unbuffer_error(ctx_);
    if (rc == 0) return kSuccess;
    if (errors.find("Operation not permitted") != std::string::npos) return kErrorAccessDenied;
    return kErrorFail;
  }

  // The lock file exists only while a transaction holds it: the holder deletes it before letting
  // go, and a waiter that locked a file already deleted tries again with a new one.
  Result lock() {
    (void)platform::make_folder_at(AT_FDCWD, "/run/tarnwick-wfp", 0700);
    const auto wait = std::chrono::milliseconds(txn_wait_ms != 0 ? txn_wait_ms : 10'000);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto opened = platform::open_at(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (!opened) return kErrorAccessDenied;
      lock_fd_ = opened->release();
      if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        struct stat held {
        }, named{};
        if (::fstat(lock_fd_, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino)
          return kSuccess;
      }
      ::close(lock_fd_);
      lock_fd_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return kFwpTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void unlock() {
    if (lock_fd_ < 0) return;
    ::unlink(lock_path.c_str());
    ::close(lock_fd_);  // closing drops the lock
    lock_fd_ = -1;
  }

  nft_ctx* ctx_;
  const std::string table;
  const std::string lock_path;
  const std::uint32_t txn_wait_ms;
  SessionState committed;
  bool table_in_kernel = false;
  std::optional<SessionState> pending;
  std::uint64_t next_filter_id = 1;

 private:
  int lock_fd_ = -1;
};

struct EngineAccess {
  static Engine* get(EngineHandle& h) { return h.engine_.get(); }
  static void set(EngineHandle& h, std::unique_ptr<Engine> e) { h.engine_ = std::move(e); }
};

EngineHandle::EngineHandle() noexcept = default;
EngineHandle::EngineHandle(EngineHandle&&) noexcept = default;
EngineHandle& EngineHandle::operator=(EngineHandle&&) noexcept = default;
EngineHandle::~EngineHandle() = default;

std::string EngineHandle::table_name() const {
  return engine_ != nullptr && engine_->table_in_kernel ? engine_->table : std::string();
}

namespace {

// Keys of other engines in this network namespace; the listing is what makes a key unique across
// processes, since every committed session is in the kernel.
Result foreign_keys(Engine& e, detail::ForeignKeys& keys) {
  std::string listing;
  if (const Result r = e.run("list ruleset", &listing); r != kSuccess) return r;
  keys = detail::foreign_keys(listing, e.table);
  return kSuccess;
}

Result commit(Engine& e) {
  SessionState next = std::move(*e.pending);
  e.pending.reset();
  const std::string commands = detail::commit_commands(e.table, next, e.table_in_kernel);
  Result r = kSuccess;
  if (!commands.empty()) r = e.run(commands);
  e.unlock();
  if (r != kSuccess) return r;  // the batch is all or nothing: the kernel still holds the old state
  e.table_in_kernel = !next.empty();
  e.committed = std::move(next);
  return kSuccess;
}

// Runs `add` inside the open transaction, or in one of its own when none is open.
template <typename Add>
Result in_transaction(EngineHandle& handle, Add add) {
  Engine* e = EngineAccess::get(handle);
  if (e == nullptr) return kErrorInvalidHandle;
  const bool implicit = !e->pending.has_value();
  if (implicit) {
    if (const Result r = e->lock(); r != kSuccess) return r;
    e->pending = e->committed;
  }
  const Result r = add(*e);
  if (!implicit) return r;
  if (r != kSuccess) {
    e->pending.reset();
    e->unlock();
    return r;
  }
  return commit(*e);
}

std::string netns_lock_path() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "/run/tarnwick-wfp/unknown.lock";
  return "/run/tarnwick-wfp/" + std::to_string(st.st_ino) + ".lock";
}

std::string new_table_name() {
  std::array<std::uint8_t, 8> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(detail::kTablePrefix);
  for (const auto b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

}  // namespace

Result Api::engine_open(std::u16string_view server_name, std::uint32_t authn_service, const Session& session,
                        EngineHandle& engine) {
  if (!server_name.empty()) return kErrorNotSupported;
  if (authn_service != kAuthnWinNt && authn_service != kAuthnDefault) return kRpcUnknownAuthnService;
  // Tables without the owner flag would outlive the process, which no caller here wants.
  if ((session.flags & kSessionFlagDynamic) == 0) return kErrorNotSupported;
  if ((session.flags & ~kSessionFlagDynamic) != 0) return kFwpInvalidFlags;
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return kErrorFail;
  EngineAccess::set(engine, std::make_unique<Engine>(ctx, new_table_name(), netns_lock_path(),
                                                     session.txn_wait_timeout_ms));
  return kSuccess;
}

Result Api::engine_close(EngineHandle& engine) {
  if (EngineAccess::get(engine) == nullptr) return kErrorInvalidHandle;
  EngineAccess::set(engine, nullptr);
  return kSuccess;
}

Result Api::transaction_begin(EngineHandle& engine, std::uint32_t flags) {
  Engine* e = EngineAccess::get(engine);
  if (e == nullptr) return kErrorInvalidHandle;
  if (flags != 0) return kFwpInvalidFlags;
  if (e->pending) return kFwpTxnInProgress;
  if (const Result r = e->lock(); r != kSuccess) return r;
  e->pending = e->committed;
  return kSuccess;
}

Result Api::transaction_commit(EngineHandle& engine) {
  Engine* e = EngineAccess::get(engine);
  if (e == nullptr) return kErrorInvalidHandle;
  if (!e->pending) return kFwpNoTxnInProgress;
  return commit(*e);
}

Result Api::transaction_abort(EngineHandle& engine) {
  Engine* e = EngineAccess::get(engine);
  if (e == nullptr) return kErrorInvalidHandle;
  if (!e->pending) return kFwpNoTxnInProgress;
  e->pending.reset();
  e->unlock();
  return kSuccess;
}

Result Api::sublayer_add(EngineHandle& engine, const Sublayer& sublayer) {
  return in_transaction(engine, [&](Engine& e) {
    if (const Result r = detail::check_sublayer(sublayer); r != kSuccess) return r;
    auto& own = e.pending->sublayers;
    if (sublayer.key == kSublayerUniversal ||
        std::any_of(own.begin(), own.end(), [&](const Sublayer& s) { return s.key == sublayer.key; }))
      return kFwpAlreadyExists;
    detail::ForeignKeys foreign;
    if (const Result r = foreign_keys(e, foreign); r != kSuccess) return r;
    if (std::find(foreign.sublayers.begin(), foreign.sublayers.end(), sublayer.key) !=
        foreign.sublayers.end())
      return kFwpAlreadyExists;
    own.push_back(sublayer);
    return kSuccess;
  });
}

Result Api::filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id) {
  return in_transaction(engine, [&](Engine& e) {
    if (const Result r = detail::check_filter(filter, *e.pending); r != kSuccess) return r;
    auto& own = e.pending->filters;
    if (std::any_of(own.begin(), own.end(), [&](const Filter& f) { return f.key == filter.key; }))
      return kFwpAlreadyExists;
    detail::ForeignKeys foreign;
    if (const Result r = foreign_keys(e, foreign); r != kSuccess) return r;
    if (std::find(foreign.filters.begin(), foreign.filters.end(), filter.key) != foreign.filters.end())
      return kFwpAlreadyExists;
    own.push_back(filter);
    own.back().filter_id = e.next_filter_id++;
    if (id != nullptr) *id = own.back().filter_id;
    return kSuccess;
  });
}

}  // namespace tarnwick::wfp
