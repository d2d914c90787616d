#include "platform/wintun/binding.hpp"

#include <dlfcn.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "platform/wintun/library/wintun_abi.h"

namespace tarnwick::wintun {

namespace win32 = platform::win32;

struct Library::Entries {
  twtun_last_error_fn last_error;
  twtun_create_adapter_fn create_adapter;
  twtun_open_adapter_fn open_adapter;
  twtun_close_adapter_fn close_adapter;
  twtun_delete_adapter_fn delete_adapter;
  twtun_get_adapter_index_fn get_adapter_index;
  twtun_get_adapter_luid_fn get_adapter_luid;
  twtun_set_adapter_mtu_fn set_adapter_mtu;
  twtun_start_session_fn start_session;
  twtun_end_session_fn end_session;
  twtun_get_read_wait_event_fn get_read_wait_event;
  twtun_receive_packet_fn receive_packet;
  twtun_release_receive_packet_fn release_receive_packet;
  twtun_allocate_send_packet_fn allocate_send_packet;
  twtun_send_packet_fn send_packet;
  twtun_send_packets_fn send_packets;
};

namespace {

template <typename Function>
bool find_entry(void* handle, const char* name, Function& out, std::optional<Error>& missing) {
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    if (!missing) missing = make_error(win32::kErrorProcNotFound, name);
    return false;
  }
  out = reinterpret_cast<Function>(address);
  return true;
}

// Names go to the library as C strings: an embedded NUL would cut them short.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error library_error(const Library::Entries& entries) { return make_error(entries.last_error()); }

}  // namespace

Library::Library(void* handle, std::unique_ptr<const Entries> entries)
    : handle_(handle), entries_(std::move(entries)) {}

Library::~Library() { ::dlclose(handle_); }

std::expected<std::shared_ptr<Library>, Error> Library::load(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored)) {
    return std::unexpected(make_error(win32::kErrorModuleNotFound, file.string()));
  }
  // RTLD_LOCAL: each loaded copy keeps its symbols to itself.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    Error error = make_error(win32::kErrorBadExeFormat, file.string());
    if (why != nullptr) error.text += std::string(" : ") + why;
    return std::unexpected(std::move(error));
  }
  auto entries = std::make_unique<Entries>();
  std::optional<Error> missing;
  find_entry(handle, "twtun_last_error", entries->last_error, missing);
  find_entry(handle, "twtun_create_adapter", entries->create_adapter, missing);
  find_entry(handle, "twtun_open_adapter", entries->open_adapter, missing);
  find_entry(handle, "twtun_close_adapter", entries->close_adapter, missing);
  find_entry(handle, "twtun_delete_adapter", entries->delete_adapter, missing);
  find_entry(handle, "twtun_get_adapter_index", entries->get_adapter_index, missing);
  find_entry(handle, "twtun_get_adapter_luid", entries->get_adapter_luid, missing);
  find_entry(handle, "twtun_set_adapter_mtu", entries->set_adapter_mtu, missing);
  find_entry(handle, "twtun_start_session", entries->start_session, missing);
  find_entry(handle, "twtun_end_session", entries->end_session, missing);
  find_entry(handle, "twtun_get_read_wait_event", entries->get_read_wait_event, missing);
  find_entry(handle, "twtun_receive_packet", entries->receive_packet, missing);
  find_entry(handle, "twtun_release_receive_packet", entries->release_receive_packet, missing);
  find_entry(handle, "twtun_allocate_send_packet", entries->allocate_send_packet, missing);
  find_entry(handle, "twtun_send_packet", entries->send_packet, missing);
  find_entry(handle, "twtun_send_packets", entries->send_packets, missing);
  if (missing) {
    ::dlclose(handle);
    return std::unexpected(std::move(*missing));
  }
  return std::shared_ptr<Library>(new Library(handle, std::move(entries)));
}

std::expected<std::shared_ptr<Adapter>, Error> Library::create_adapter(std::string_view name,
                                                                       std::string_view tunnel_type,
                                                                       const std::optional<Guid>& guid) {
  if (has_nul(name) || has_nul(tunnel_type))
    return std::unexpected(make_error(win32::kErrorInvalidParameter));
  const std::string name_text(name);
  const std::string type_text(tunnel_type);
  twtun_adapter* handle =
      entries_->create_adapter(name_text.c_str(), type_text.c_str(), guid ? guid->data() : nullptr);
  if (handle == nullptr) return std::unexpected(library_error(*entries_));
  return std::shared_ptr<Adapter>(new Adapter(shared_from_this(), handle, name_text));
}

std::expected<std::shared_ptr<Adapter>, Error> Library::open_adapter(std::string_view name) {
  if (has_nul(name)) return std::unexpected(make_error(win32::kErrorInvalidParameter));
  const std::string name_text(name);
  twtun_adapter* handle = entries_->open_adapter(name_text.c_str());
  if (handle == nullptr) return std::unexpected(library_error(*entries_));
  return std::shared_ptr<Adapter>(new Adapter(shared_from_this(), handle, name_text));
}

Adapter::Adapter(std::shared_ptr<Library> library, twtun_adapter* handle, std::string name)
    : library_(std::move(library)), handle_(handle), name_(std::move(name)) {}

Adapter::~Adapter() {
  if (handle_ != nullptr) library_->entries_->close_adapter(handle_);
}

std::expected<void, Error> Adapter::set_mtu(std::uint32_t mtu) {
  if (handle_ == nullptr) return std::unexpected(make_error(win32::kErrorInvalidHandle));
  if (library_->entries_->set_adapter_mtu(handle_, mtu) == 0) {
    return std::unexpected(library_error(*library_->entries_));
  }
  return {};
}

std::expected<std::uint32_t, Error> Adapter::interface_index() const {
  if (handle_ == nullptr) return std::unexpected(make_error(win32::kErrorInvalidHandle));
  std::uint32_t index = 0;
  if (library_->entries_->get_adapter_index(handle_, &index) == 0) {
    return std::unexpected(library_error(*library_->entries_));
  }
  return index;
}

std::expected<std::uint64_t, Error> Adapter::luid() const {
  if (handle_ == nullptr) return std::unexpected(make_error(win32::kErrorInvalidHandle));
  std::uint64_t luid = 0;
  if (library_->entries_->get_adapter_luid(handle_, &luid) == 0) {
    return std::unexpected(library_error(*library_->entries_));
  }
  return luid;
}

std::expected<std::shared_ptr<Session>, Error> Adapter::start_session(std::uint32_t capacity) {
  if (handle_ == nullptr) return std::unexpected(make_error(win32::kErrorInvalidHandle));
  twtun_session* handle = library_->entries_->start_session(handle_, capacity);
  if (handle == nullptr) return std::unexpected(library_error(*library_->entries_));
  return std::shared_ptr<Session>(new Session(shared_from_this(), handle));
}

std::expected<void, Error> Adapter::remove() {
  if (handle_ == nullptr) return std::unexpected(make_error(win32::kErrorInvalidHandle));
  twtun_adapter* handle = std::exchange(handle_, nullptr);
  if (library_->entries_->delete_adapter(handle) == 0) {
    return std::unexpected(library_error(*library_->entries_));
  }
  return {};
}

Session::Session(std::shared_ptr<Adapter> adapter, twtun_session* handle)
    : adapter_(std::move(adapter)), entries_(adapter_->library_->entries_.get()), handle_(handle) {}

Session::~Session() { entries_->end_session(handle_); }

Error Session::last_error() const { return make_error(entries_->last_error()); }

int Session::read_wait_fd() const { return entries_->get_read_wait_event(handle_); }

std::expected<ReceivedPacket, Error> Session::receive() {
  std::uint32_t size = 0;
  const std::uint8_t* data = entries_->receive_packet(handle_, &size);
  if (data == nullptr) return std::unexpected(last_error());
  return ReceivedPacket(shared_from_this(), data, size);
}

std::expected<std::size_t, Error> Session::receive_into(std::span<std::uint8_t> buffer) {
  std::uint32_t size = 0;
  const std::uint8_t* data = entries_->receive_packet(handle_, &size);
  if (data == nullptr) return std::unexpected(last_error());
  const bool fits = size <= buffer.size();
  if (fits) std::memcpy(buffer.data(), data, size);
  entries_->release_receive_packet(handle_, data);
  if (!fits) return std::unexpected(make_error(win32::kErrorBufferOverflow));
  return size;
}

std::expected<void, Error> Session::send(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > max_packet_size) {
    return std::unexpected(make_error(win32::kErrorInvalidParameter));
  }
  const auto size = static_cast<std::uint32_t>(packet.size());
  std::uint8_t* room = entries_->allocate_send_packet(handle_, size);
  if (room == nullptr) return std::unexpected(last_error());
  std::memcpy(room, packet.data(), size);
  entries_->send_packet(handle_, room);
  return {};
}

std::expected<std::span<std::uint8_t>, Error> Session::allocate(std::size_t size) {
  if (size == 0 || size > max_packet_size) return std::unexpected(make_error(win32::kErrorInvalidParameter));
  std::uint8_t* room = entries_->allocate_send_packet(handle_, static_cast<std::uint32_t>(size));
  if (room == nullptr) return std::unexpected(last_error());
  return std::span<std::uint8_t>(room, size);
}

void Session::send_allocated(std::span<const std::uint8_t* const> packets) {
  if (packets.empty()) return;
  entries_->send_packets(handle_, packets.data(), static_cast<std::uint32_t>(packets.size()));
}

ReceivedPacket::ReceivedPacket(ReceivedPacket&& other) noexcept
    : session_(std::move(other.session_)), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}

ReceivedPacket& ReceivedPacket::operator=(ReceivedPacket&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

ReceivedPacket::~ReceivedPacket() { release(); }

void ReceivedPacket::release() {
  if (session_ && data_ != nullptr) session_->entries_->release_receive_packet(session_->handle_, data_);
  data_ = nullptr;
  session_.reset();
}

}  // namespace tarnwick::wintun
