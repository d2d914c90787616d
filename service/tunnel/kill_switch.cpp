#include "service/tunnel/kill_switch.hpp"

#include <utility>
#include <vector>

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

// The one write transaction of a freshly opened engine. Until it commits, leaving the scope
// undoes all of it: a transaction in progress is aborted, then the engine is closed, which ends
// the dynamic session and with it anything added so far.
class EngineSetupGuard {
 public:
  EngineSetupGuard(wfp::Api& api, wfp::EngineHandle& engine) : api_(api), engine_(engine) {}
  EngineSetupGuard(const EngineSetupGuard&) = delete;
  EngineSetupGuard& operator=(const EngineSetupGuard&) = delete;
  ~EngineSetupGuard() {
    if (in_progress_) api_.transaction_abort(engine_);
    if (!committed_) api_.engine_close(engine_);
  }

  std::expected<void, std::string> begin() {
    if (const wfp::Result r = api_.transaction_begin(engine_, 0); r != wfp::kSuccess)
      return failure("transaction WFP : ", r);
    in_progress_ = true;
    return {};
  }

  // A commit that fails has ended the transaction all the same: only the engine is left to close.
  std::expected<void, std::string> commit() {
    in_progress_ = false;
    if (const wfp::Result r = api_.transaction_commit(engine_); r != wfp::kSuccess)
      return failure("commit WFP : ", r);
    committed_ = true;
    return {};
  }

 private:
  wfp::Api& api_;
  wfp::EngineHandle& engine_;
  bool in_progress_ = false;
  bool committed_ = false;
};

// Adds one kill-switch sublayer; "not found" counts as success, "already exists" does not.
std::expected<void, std::string> add_sublayer(wfp::Api& api, wfp::EngineHandle& engine,
                                              const wfp::Guid& key) {
  wfp::Sublayer sublayer;
  sublayer.key = key;
  sublayer.display.name = std::u16string(kName);
  sublayer.weight = kSublayerWeight;
  const wfp::Result r = api.sublayer_add(engine, sublayer);
  if (r != wfp::kSuccess && r != wfp::kFwpNotFound) return failure("ajout sous-couche WFP : ", r);
  return {};
}

// Permits clear the action right, so that no block of a lower-weight sublayer can overrule them.
wfp::Filter build_filter(const wfp::Guid& key, const wfp::Guid& layer, const wfp::Guid& sublayer,
                         wfp::ActionType action, std::uint64_t weight,
                         std::vector<wfp::Condition> conditions) {
  wfp::Filter filter;
  filter.key = key;
  filter.display.name = std::u16string(kName);
  filter.flags = action == wfp::ActionType::permit ? wfp::kFilterFlagClearActionRight : 0;
  filter.layer_key = layer;
  filter.sublayer_key = sublayer;
  filter.weight = weight;
  filter.conditions = std::move(conditions);
  filter.action = action;
  return filter;
}

// Where one address family's permits go: its outbound layer and the kill switch's sublayer in it.
struct Family {
  wfp::Guid layer;
  wfp::Guid sublayer;
};
constexpr Family kV4{wfp::kLayerOutboundTransportV4, kKillSwitchSublayerV4};
constexpr Family kV6{wfp::kLayerOutboundTransportV6, kKillSwitchSublayerV6};

wfp::Filter permit(const wfp::Guid& key, const Family& family, wfp::Condition condition) {
  return build_filter(key, family.layer, family.sublayer, wfp::ActionType::permit, kPermitWeight,
                      {std::move(condition)});
}

// Everything that leaves through the tunnel's own adapter.
wfp::Filter permit_tunnel_interface(const wfp::Guid& key, const Family& family, std::uint32_t if_index) {
  return permit(key, family, {wfp::kConditionInterfaceIndex, wfp::MatchType::equal, if_index});
}

// The encrypted traffic itself, which leaves by the physical adapter towards the server.
wfp::Filter permit_server(const wfp::Guid& key, const net::Ipv4Address& server) {
  return permit(key, kV4,
                {wfp::kConditionIpRemoteAddress, wfp::MatchType::equal,
                 wfp::V4AddrAndMask{server.to_uint(), 0xFFFFFFFF}});
}

wfp::Filter permit_loopback(const wfp::Guid& key, const Family& family) {
  return permit(key, family,
                {wfp::kConditionFlags, wfp::MatchType::flags_all_set, wfp::kConditionFlagIsLoopback});
}

// The DHCP client must keep its lease on the physical adapter, or the route to the server goes.
wfp::Filter permit_dhcp_client(const wfp::Guid& key) {
  return permit(key, kV4, {wfp::kConditionIpLocalPort, wfp::MatchType::equal, kDhcpClientPort});
}

// The lowest weight in the universal sublayer: whatever no permit above took is dropped.
wfp::Filter block_the_rest(const wfp::Guid& key, const Family& family) {
  return build_filter(key, family.layer, wfp::kSublayerUniversal, wfp::ActionType::block, kBlockWeight, {});
}

std::expected<void, std::string> add_filters(wfp::Api& api, wfp::EngineHandle& engine,
                                             const std::vector<wfp::Filter>& filters) {
  for (const auto& filter : filters) {
    if (const wfp::Result r = api.filter_add(engine, filter, nullptr); r != wfp::kSuccess)
      return failure("ajout filtre WFP : ", r);
  }
  return {};
}

std::expected<void, std::string> add_ipv4_rules(wfp::Api& api, wfp::EngineHandle& engine,
                                                const net::Ipv4Address& server, std::uint32_t if_index) {
  if (auto added = add_sublayer(api, engine, kV4.sublayer); !added) return added;
  return add_filters(
      api, engine,
      {
          permit_tunnel_interface(wfp::guid("{6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C6F}"), kV4, if_index),
          permit_server(wfp::guid("{7B2C3D4E-5F6A-4B7C-9D0E-1F2A3B4C5D6E}"), server),
          permit_loopback(wfp::guid("{6A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D}"), kV4),
          permit_dhcp_client(wfp::guid("{8C3D4E5F-6A7B-4C8D-0E1F-2A3B4C5D6E7F}")),
          block_the_rest(wfp::guid("{9D4E5F6A-7B8C-4D9E-1F2A-3B4C5D6E7F80}"), kV4),
      });
}

std::expected<void, std::string> add_ipv6_rules(wfp::Api& api, wfp::EngineHandle& engine,
                                                std::uint32_t if_index) {
  if (auto added = add_sublayer(api, engine, kV6.sublayer); !added) return added;
  return add_filters(
      api, engine,
      {
          permit_tunnel_interface(wfp::guid("{AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8BA1}"), kV6, if_index),
          permit_loopback(wfp::guid("{AE5F6A7B-8C9D-4EAF-2B3C-4D5E6F7A8B9C}"), kV6),
          block_the_rest(wfp::guid("{C07B8C9D-AEBF-40C1-4D5E-6F7A8B9C0D1E}"), kV6),
      });
}

}  // namespace

std::expected<wfp::EngineHandle, std::string> enable_kill_switch(const service_log::Log& log,
                                                                 const net::Ipv4Address& server,
                                                                 std::uint32_t if_index) {
  wfp::Api api;
  return enable_kill_switch(api, log, server, if_index);
}

std::expected<wfp::EngineHandle, std::string> enable_kill_switch(wfp::Api& api, const service_log::Log& log,
                                                                 const net::Ipv4Address& server,
                                                                 std::uint32_t if_index) {
  log.write("kill switch : endpoint " + to_string(server));

  wfp::Session session;
  session.flags = wfp::kSessionFlagDynamic;
  wfp::EngineHandle engine;
  if (const wfp::Result r = api.engine_open({}, wfp::kAuthnWinNt, session, engine); r != wfp::kSuccess)
    return failure("ouverture moteur WFP : ", r);

  EngineSetupGuard setup(api, engine);
  if (auto begun = setup.begin(); !begun) return std::unexpected(std::move(begun.error()));
  if (auto added = add_ipv4_rules(api, engine, server, if_index); !added)
    return std::unexpected(std::move(added.error()));
  if (auto added = add_ipv6_rules(api, engine, if_index); !added)
    return std::unexpected(std::move(added.error()));
  if (auto committed = setup.commit(); !committed) return std::unexpected(std::move(committed.error()));
  return engine;
}

}  // namespace tarnwick::tunnel
