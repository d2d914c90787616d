#pragma once
// The service's handle on the packet-tunnel library (written out as wintun.dll and loaded at run
// time): load it from a file, create or open an adapter, run a packet session on it. Library,
// adapters and sessions are shared references; each keeps what it was made from alive (a session
// its adapter, an adapter the library), and the last reference to go ends the session, closes the
// adapter (removing it when it was created here) or unloads the library.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/wintun/error.hpp"

struct twtun_adapter;
struct twtun_session;

namespace tarnwick::wintun {

using Guid = std::array<std::uint8_t, 16>;  // in text order

// Capacities a session accepts: powers of two from 128 KiB to 64 MiB.
inline constexpr std::uint32_t min_session_capacity = 0x20000;
inline constexpr std::uint32_t max_session_capacity = 0x4000000;
inline constexpr std::size_t max_packet_size = 0xFFFF;

class Adapter;
class Session;

class Library : public std::enable_shared_from_this<Library> {
 public:
  // Loads the library and every entry point; a missing file or entry is an error.
  static std::expected<std::shared_ptr<Library>, Error> load(const std::filesystem::path& file);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // A new adapter; no GUID means a fresh random one.
  std::expected<std::shared_ptr<Adapter>, Error> create_adapter(
      std::string_view name, std::string_view tunnel_type, const std::optional<Guid>& guid = std::nullopt);
  // An adapter of ours that exists, whoever created it (code 2 when there is none).
  std::expected<std::shared_ptr<Adapter>, Error> open_adapter(std::string_view name);

  struct Entries;

 private:
  Library(void* handle, std::unique_ptr<const Entries> entries);
  void* handle_;
  std::unique_ptr<const Entries> entries_;
  friend class Adapter;
  friend class Session;
};

// Not for concurrent use while remove() may run.
class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const std::string& name() const { return name_; }
  std::expected<void, Error> set_mtu(std::uint32_t mtu);
  std::expected<std::uint32_t, Error> interface_index() const;
  std::expected<std::uint64_t, Error> luid() const;
  // One session at a time per adapter.
  std::expected<std::shared_ptr<Session>, Error> start_session(std::uint32_t capacity);
  // Deletes the adapter even when another (perhaps dead) process created it, and releases the
  // handle; every later call on this object fails with code 6.
  std::expected<void, Error> remove();

 private:
  friend class Library;
  friend class Session;
  Adapter(std::shared_ptr<Library> library, twtun_adapter* handle, std::string name);
  std::shared_ptr<Library> library_;
  twtun_adapter* handle_;
  std::string name_;
};

// A packet taken from a session, in place in its ring; given back when this goes.
class ReceivedPacket {
 public:
  ReceivedPacket(ReceivedPacket&& other) noexcept;
  ReceivedPacket& operator=(ReceivedPacket&& other) noexcept;
  ~ReceivedPacket();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  friend class Session;
  ReceivedPacket(std::shared_ptr<Session> session, const std::uint8_t* data, std::uint32_t size)
      : session_(std::move(session)), data_(data), size_(size) {}
  void release();
  std::shared_ptr<Session> session_;
  const std::uint8_t* data_;
  std::uint32_t size_;
};

// Receiving and sending may run on two threads at once.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Polls readable while packets wait, and once the adapter is gone; it may stay readable after
  // the last packet is taken, until a receive finds none. Owned by the session: never
  // close it or read from it.
  int read_wait_fd() const;
  // The next packet, without waiting: code 259 when none waits, 38 once the adapter is gone.
  std::expected<ReceivedPacket, Error> receive();
  // The same, copied into `buffer` (max_packet_size bytes hold any packet; a longer packet than
  // the buffer is dropped with code 111). Returns the packet's size.
  std::expected<std::size_t, Error> receive_into(std::span<std::uint8_t> buffer);
  // Sends one IP packet into the system (1 to max_packet_size bytes); code 111 when the send ring
  // is full, 38 once the adapter is gone.
  std::expected<void, Error> send(std::span<const std::uint8_t> packet);
  // Room for one packet of `size` bytes in the send ring, to fill and pass to send_allocated;
  // the same codes as send.
  std::expected<std::span<std::uint8_t>, Error> allocate(std::size_t size);
  // Sends packets taken from allocate, in their order, and frees their room; consecutive TCP
  // segments of one flow may enter the system as one.
  void send_allocated(std::span<const std::uint8_t* const> packets);

 private:
  friend class Adapter;
  friend class ReceivedPacket;
  Session(std::shared_ptr<Adapter> adapter, twtun_session* handle);
  Error last_error() const;
  std::shared_ptr<Adapter> adapter_;
  const Library::Entries* entries_;
  twtun_session* handle_;
};

}  // namespace tarnwick::wintun
