#pragma once
// The kill switch: one dynamic filtering session that lets outbound traffic leave only through
// the tunnel's adapter, to the VPN server, on loopback and (IPv4) from the DHCP client port. It
// lasts exactly as long as the returned engine handle stays open, or the process lives.
#include <cstdint>
#include <expected>
#include <string>

#include "lib/net/ip_address.hpp"
#include "platform/wfp/wfp.hpp"
#include "service/log/service_log.hpp"

namespace tarnwick::tunnel {

inline constexpr wfp::Guid kKillSwitchSublayerV4 = wfp::guid("{D18C9DAE-BFC0-40D2-5E6F-7A8B9C0D1E2F}");
inline constexpr wfp::Guid kKillSwitchSublayerV6 = wfp::guid("{E29DAE0F-BFC1-41D3-6F70-8B9C0D1E2F30}");

// Installs the filters; a failure names the filtering step that failed with the engine's code,
// and leaves nothing behind. The server it lets through is noted in `log`.
std::expected<wfp::EngineHandle, std::string> enable_kill_switch(const service_log::Log& log,
                                                                 const net::Ipv4Address& server,
                                                                 std::uint32_t if_index);
// The same on a given engine implementation (tests inject failures through it).
std::expected<wfp::EngineHandle, std::string> enable_kill_switch(wfp::Api& api, const service_log::Log& log,
                                                                 const net::Ipv4Address& server,
                                                                 std::uint32_t if_index);

}  // namespace tarnwick::tunnel
