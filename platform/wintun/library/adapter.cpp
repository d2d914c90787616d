// Adapters: persistent TUN devices named by the caller, carrying their identity in their alias.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/tools/netsh/resolver.hpp"
#include "platform/wintun/library/handles.hpp"
#include "platform/wintun/library/identity.hpp"
#include "platform/wintun/library/last_error.hpp"
#include "platform/wintun/library/netlink.hpp"

using namespace tarnwick::wintun_library;

namespace {

constexpr std::uint64_t virtual_interface_type = 53;  // IF_TYPE_PROP_VIRTUAL

// The device behind a handle, looked up afresh: it may have been deleted or replaced since.
int find_device(const twtun_adapter* adapter, LinkInfo& link) {
  const int error = get_link_by_index(adapter->index, link);
  if (error != 0) return error;
  return link.name == adapter->name ? 0 : ENODEV;
}

// A TUN device whose alias this library wrote.
bool is_ours(const LinkInfo& link) {
  return link.kind == "tun" && link.type == ARPHRD_NONE && parse_alias(link.alias).has_value();
}

twtun_adapter* new_handle(const std::string& name, std::uint32_t index, bool created) {
  auto* adapter = new (std::nothrow) twtun_adapter;
  if (adapter == nullptr) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(adapter->name, name.c_str(), name.size() + 1);
  adapter->index = index;
  adapter->created = created;
  return adapter;
}

// Creates the persistent device and returns its index, or 0 with the last error set.
std::uint32_t create_device(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    set_last_error(error == ENOENT || error == ENODEV ? TWTUN_ERROR_NOT_SUPPORTED : from_errno(error));
    return 0;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  // TUN_EXCL: never adopt a device that is already there, ours or anyone's.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int error = errno;
    ::close(fd);
    set_last_error(error == EBUSY ? TWTUN_ERROR_ALREADY_EXISTS : from_errno(error));
    return 0;
  }
  if (::ioctl(fd, TUNSETPERSIST, 1) < 0) {
    const int error = errno;
    ::close(fd);  // not persistent: the device goes with the descriptor
    fail_with_errno(error);
    return 0;
  }
  const unsigned index = ::if_nametoindex(name.c_str());
  const int error = errno;
  ::close(fd);
  if (index == 0) {
    fail_with_errno(error);
    return 0;
  }
  return index;
}

}  // namespace

TWTUN_EXPORT twtun_adapter* twtun_create_adapter(const char* name, const char* tunnel_type,
                                                 const uint8_t* guid) {
  try {
    if (name == nullptr || tunnel_type == nullptr || !valid_adapter_name(name) ||
        !valid_tunnel_type(tunnel_type)) {
      set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Identity identity;
    identity.tunnel_type = tunnel_type;
    if (guid != nullptr) {
      std::memcpy(identity.guid.data(), guid, identity.guid.size());
    } else if (auto fresh = random_guid()) {
      identity.guid = *fresh;
    } else {
      set_last_error(TWTUN_ERROR_GEN_FAILURE);
      return nullptr;
    }
    const std::string adapter_name = name;
    const std::uint32_t index = create_device(adapter_name);
    if (index == 0) return nullptr;
    // Up from the start, as a new adapter is; its carrier follows the session.
    if (const int error = set_alias_and_up(index, alias_of(identity)); error != 0) {
      delete_link(index);
      fail_with_errno(error);
      return nullptr;
    }
    twtun_adapter* adapter = new_handle(adapter_name, index, true);
    if (adapter == nullptr) delete_link(index);
    return adapter;
  } catch (...) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

TWTUN_EXPORT twtun_adapter* twtun_open_adapter(const char* name) {
  try {
    if (name == nullptr || !valid_adapter_name(name)) {
      set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    LinkInfo link;
    if (const int error = get_link_by_name(name, link); error != 0) {
      fail_with_errno(error);
      return nullptr;
    }
    if (!is_ours(link)) {
      set_last_error(TWTUN_ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return new_handle(link.name, link.index, false);
  } catch (...) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

namespace {

int remove_device(const twtun_adapter* adapter) {
  LinkInfo link;
  if (const int error = find_device(adapter, link); error != 0) return error;
  const int error = delete_link(adapter->index);
  // As on Windows, the DNS server set on the adapter goes with it, however it goes.
  if (error == 0) tarnwick::tools::forget_adapter_dns(adapter->name);
  return error;
}

}  // namespace

TWTUN_EXPORT void twtun_close_adapter(twtun_adapter* adapter) {
  if (adapter == nullptr) return;
  if (adapter->created) {
    try {
      remove_device(adapter);
    } catch (...) {
    }
  }
  delete adapter;
}

TWTUN_EXPORT int twtun_delete_adapter(twtun_adapter* adapter) {
  if (adapter == nullptr) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int error = ENOMEM;
  try {
    error = remove_device(adapter);
  } catch (...) {
  }
  delete adapter;
  if (error != 0) {
    fail_with_errno(error);
    return 0;
  }
  return 1;
}

TWTUN_EXPORT int twtun_get_adapter_index(twtun_adapter* adapter, uint32_t* index) {
  if (adapter == nullptr || index == nullptr) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    LinkInfo link;
    if (const int error = find_device(adapter, link); error != 0) {
      fail_with_errno(error);
      return 0;
    }
  } catch (...) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  *index = adapter->index;
  return 1;
}

TWTUN_EXPORT int twtun_get_adapter_luid(twtun_adapter* adapter, uint64_t* luid) {
  std::uint32_t index = 0;
  if (luid == nullptr || twtun_get_adapter_index(adapter, &index) == 0) {
    if (luid == nullptr) set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return 0;
  }
  *luid = virtual_interface_type << 48 | (static_cast<std::uint64_t>(index) & 0xFFFFFF) << 24;
  return 1;
}

TWTUN_EXPORT int twtun_set_adapter_mtu(twtun_adapter* adapter, uint32_t mtu) {
  if (adapter == nullptr) {
    set_last_error(TWTUN_ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    LinkInfo link;
    int error = find_device(adapter, link);
    if (error == 0) error = set_mtu(adapter->index, mtu);
    if (error != 0) {
      fail_with_errno(error);
      return 0;
    }
    return 1;
  } catch (...) {
    set_last_error(TWTUN_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
