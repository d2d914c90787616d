#pragma once
// The packet-tunnel library as the service carries it: the bytes of the shared object that the
// tunnel start writes out as wintun.dll before loading it.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::wintun {

extern const std::uint8_t WINTUN_DLL[];
extern const std::size_t WINTUN_DLL_SIZE;

inline std::span<const std::uint8_t> wintun_dll() { return {WINTUN_DLL, WINTUN_DLL_SIZE}; }

}  // namespace tarnwick::wintun
