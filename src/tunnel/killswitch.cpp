#include "src/tunnel/killswitch.hpp"

#include "src/ipc/service_log.hpp"

namespace tarnwick::tunnel {

namespace {

constexpr std::u16string_view kName = u"Tarnwick kill switch";
constexpr std::uint16_t kSublayerWeight = 0xFFFF;
constexpr std::uint64_t kPermitWeight = 4096;
constexpr std::uint64_t kBlockWeight = 1;
constexpr std::uint16_t kDhcpClientPort = 68;

std::unexpected<std::string> failure(const char* context, wfp::Result code) {
  return std::unexpected(std::string(context) + std::to_string(code));
}

wfp::Condition tunnel_interface(std::uint32_t if_index) {
  return {wfp::kConditionInterfaceIndex, wfp::MatchType::equal, if_index};
}
wfp::Condition server_address(const Ipv4Address& server) {
  return {wfp::kConditionIpRemoteAddress, wfp::MatchType::equal, wfp::V4AddrAndMask{server.to_uint(), 0xFFFFFFFF}};
}
wfp::Condition loopback() {
  return {wfp::kConditionFlags, wfp::MatchType::flags_all_set, wfp::kConditionFlagIsLoopback};
}
wfp::Condition dhcp_client_port() {
  return {wfp::kConditionIpLocalPort, wfp::MatchType::equal, kDhcpClientPort};
}

wfp::Filter permit(const wfp::Guid& key, const wfp::Guid& layer, const wfp::Guid& sublayer, wfp::Condition condition) {
  return build_filter(key, layer, sublayer, wfp::ActionType::permit, kPermitWeight, true, {std::move(condition)}, kName);
}
wfp::Filter block(const wfp::Guid& key, const wfp::Guid& layer) {
  return build_filter(key, layer, wfp::kSublayerUniversal, wfp::ActionType::block, kBlockWeight, false, {}, kName);
}

}  // namespace

std::expected<void, std::string> add_kill_switch_sublayer(wfp::Api& api, wfp::EngineHandle& engine,
                                                          const wfp::Guid& key) {
  wfp::Sublayer sublayer;
  sublayer.key = key;
  sublayer.display.name = std::u16string(kName);
  sublayer.weight = kSublayerWeight;
  const wfp::Result r = api.sublayer_add(engine, sublayer);
  if (r != wfp::kSuccess && r != wfp::kFwpNotFound) return failure("ajout sous-couche WFP : ", r);
  return {};
}

wfp::Filter build_filter(const wfp::Guid& key, const wfp::Guid& layer, const wfp::Guid& sublayer,
                         wfp::ActionType action, std::uint64_t weight, bool permit,
                         std::vector<wfp::Condition> conditions, std::u16string_view name) {
  wfp::Filter filter;
  filter.key = key;
  filter.display.name = std::u16string(name);
  filter.flags = permit ? wfp::kFilterFlagClearActionRight : 0;
  filter.layer_key = layer;
  filter.sublayer_key = sublayer;
  filter.weight = weight;
  filter.conditions = std::move(conditions);
  filter.action = action;
  return filter;
}

std::expected<void, std::string> add_filter(wfp::Api& api, wfp::EngineHandle& engine, const wfp::Filter& filter) {
  if (const wfp::Result r = api.filter_add(engine, filter, nullptr); r != wfp::kSuccess)
    return failure("ajout filtre WFP : ", r);
  return {};
}

std::expected<wfp::EngineHandle, std::string> enable_kill_switch(const Ipv4Address& server, std::uint32_t if_index) {
  wfp::Api api;
  return enable_kill_switch(api, server, if_index);
}

std::expected<wfp::EngineHandle, std::string> enable_kill_switch(wfp::Api& api, const Ipv4Address& server,
                                                                 std::uint32_t if_index) {
  ipc::write_service_log("kill switch : endpoint " + to_string(server));

  wfp::Session session;
  session.flags = wfp::kSessionFlagDynamic;
  wfp::EngineHandle engine;
  if (const wfp::Result r = api.engine_open({}, wfp::kAuthnWinNt, session, engine); r != wfp::kSuccess)
    return failure("ouverture moteur WFP : ", r);

  if (const wfp::Result r = api.transaction_begin(engine, 0); r != wfp::kSuccess) {
    api.engine_close(engine);
    return failure("transaction WFP : ", r);
  }

  using wfp::kLayerOutboundTransportV4;
  using wfp::kLayerOutboundTransportV6;
  const auto add_all = [&]() -> std::expected<void, std::string> {
    if (auto r = add_kill_switch_sublayer(api, engine, kKillSwitchSublayerV4); !r) return r;
    const wfp::Filter v4[] = {
        permit(wfp::guid("{6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C6F}"), kLayerOutboundTransportV4, kKillSwitchSublayerV4,
               tunnel_interface(if_index)),
        permit(wfp::guid("{7B2C3D4E-5F6A-4B7C-9D0E-1F2A3B4C5D6E}"), kLayerOutboundTransportV4, kKillSwitchSublayerV4,
               server_address(server)),
        permit(wfp::guid("{6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D}"), kLayerOutboundTransportV4, kKillSwitchSublayerV4,
               loopback()),
        permit(wfp::guid("{8C3D4E5F-6A7B-4C8D-0E1F-2A3B4C5D6E7F}"), kLayerOutboundTransportV4, kKillSwitchSublayerV4,
               dhcp_client_port()),
        block(wfp::guid("{9D4E5F6A-7B8C-4D9E-1F2A-3B4C5D6E7F80}"), kLayerOutboundTransportV4),
    };
    for (const auto& f : v4)
      if (auto r = add_filter(api, engine, f); !r) return r;

    if (auto r = add_kill_switch_sublayer(api, engine, kKillSwitchSublayerV6); !r) return r;
    const wfp::Filter v6[] = {
        permit(wfp::guid("{AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8BA1}"), kLayerOutboundTransportV6, kKillSwitchSublayerV6,
               tunnel_interface(if_index)),
        permit(wfp::guid("{AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8B9C}"), kLayerOutboundTransportV6, kKillSwitchSublayerV6,
               loopback()),
        block(wfp::guid("{C07B8C9D-AEBF-40C1-4D5E-6F7A8B9C0D1E}"), kLayerOutboundTransportV6),
    };
    for (const auto& f : v6)
      if (auto r = add_filter(api, engine, f); !r) return r;
    return {};
  };
  if (auto added = add_all(); !added) {
    api.transaction_abort(engine);
    api.engine_close(engine);
    return std::unexpected(std::move(added.error()));
  }

  if (const wfp::Result r = api.transaction_commit(engine); r != wfp::kSuccess) {
    api.engine_close(engine);
    return failure("commit WFP : ", r);
  }
  return engine;
}

}  // namespace tarnwick::tunnel
