#pragma once
// The name of the tunnel's adapter, which is also its interface alias in the system's tools and
// its packet-tunnel type.
#include <string_view>

namespace tarnwick::tunnel {

inline constexpr std::string_view kAdapterName = "Tarnwick";

}  // namespace tarnwick::tunnel
