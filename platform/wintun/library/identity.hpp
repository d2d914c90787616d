#pragma once
// An adapter's identity, its tunnel type and GUID, as kept in the device's alias:
// "wintun:{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}:<tunnel type>". The alias is the one record that
// lives and dies with the device, so an orphan left by a dead process still carries it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::wintun_library {

using Guid = std::array<std::uint8_t, 16>;  // in text order

struct Identity {
  Guid guid{};
  std::string tunnel_type;
};

// A random (version 4) GUID; nothing when the system has no randomness to give.
std::optional<Guid> random_guid();

std::string guid_text(const Guid& guid);
std::string alias_of(const Identity& identity);
// Nothing when the alias is not one that this library writes.
std::optional<Identity> parse_alias(std::string_view alias);

// What Linux accepts as an interface name and TUNSETIFF takes literally: 1 to 15 bytes, not "."
// or "..", no '/', ':', '%' (a name pattern to the kernel) or white space.
bool valid_adapter_name(std::string_view name);
// 1 to 127 bytes, no control characters.
bool valid_tunnel_type(std::string_view type);

}  // namespace tarnwick::wintun_library
