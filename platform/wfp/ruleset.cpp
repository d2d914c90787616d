#include "platform/wfp/ruleset.hpp"

#include <algorithm>
#include <bit>
#include <map>

namespace tarnwick::wfp::detail {

namespace {

constexpr std::string_view kSublayerRecord = "sublayer/";
constexpr std::string_view kFilterComment = "filter ";

struct LayerInfo {
  Guid key;
  const char* chain;
  const char* nfproto;
};
constexpr LayerInfo kLayers[] = {
    {kLayerOutboundTransportV4, "outbound_transport_v4", "ipv4"},
    {kLayerOutboundTransportV6, "outbound_transport_v6", "ipv6"},
};

const LayerInfo* find_layer(const Guid& key) {
  for (const auto& layer : kLayers)
    if (layer.key == key) return &layer;
  return nullptr;
}

std::string dotted(std::uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string(addr >> 16 & 0xFF) + "." +
         std::to_string(addr >> 8 & 0xFF) + "." + std::to_string(addr & 0xFF);
}

// A field compared for equality with one value of type T.
template <class T>
Result check_equal(const Condition& c, const LayerInfo&) {
  if (c.match != MatchType::equal) return kFwpMatchTypeMismatch;
  if (!std::holds_alternative<T>(c.value)) return kFwpTypeMismatch;
  return kSuccess;
}

std::string match_interface(const Condition& c) {
  return "meta oif " + std::to_string(std::get<std::uint32_t>(c.value));
}

Result check_remote_address(const Condition& c, const LayerInfo& layer) {
  if (c.match != MatchType::equal) return kFwpMatchTypeMismatch;
  // The only address form modelled is IPv4, so the field exists only on the IPv4 layer.
  const auto* v = std::get_if<V4AddrAndMask>(&c.value);
  if (v == nullptr || layer.key != kLayerOutboundTransportV4) return kFwpTypeMismatch;
  // nftables matches prefixes: the mask must be a run of ones from the top.
  if (v->mask != 0 && std::countl_one(v->mask) + std::countr_zero(v->mask) != 32) return kFwpInvalidNetMask;
  return kSuccess;
}

std::string match_remote_address(const Condition& c) {
  const auto& v = std::get<V4AddrAndMask>(c.value);
  const int len = std::countl_one(v.mask);
  return "ip daddr " + dotted(v.addr & v.mask) + "/" + std::to_string(len);
}

Result check_flags(const Condition& c, const LayerInfo&) {
  if (c.match != MatchType::flags_all_set) return kFwpMatchTypeMismatch;
  const auto* v = std::get_if<std::uint32_t>(&c.value);
  if (v == nullptr) return kFwpTypeMismatch;
  if (*v != kConditionFlagIsLoopback) return kFwpOutOfBounds;
  return kSuccess;
}

// Traffic to any address of this host leaves through lo on Linux, as it is loopback on Windows.
std::string match_flags(const Condition&) { return "meta oiftype loopback"; }

// The local port of the transport layer is the source port of TCP and UDP alike.
std::string match_local_port(const Condition& c) {
  return "meta l4proto { tcp, udp } th sport " + std::to_string(std::get<std::uint16_t>(c.value));
}

// The condition fields this host can express: how a condition on each is checked when its filter
// is added, and the nftables match it becomes once it has passed that check.
struct ConditionField {
  Guid key;
  Result (*check)(const Condition&, const LayerInfo&);
  std::string (*match)(const Condition&);
};
constexpr ConditionField kConditionFields[] = {
    {kConditionInterfaceIndex, &check_equal<std::uint32_t>, &match_interface},
    {kConditionIpRemoteAddress, &check_remote_address, &match_remote_address},
    {kConditionFlags, &check_flags, &match_flags},
    {kConditionIpLocalPort, &check_equal<std::uint16_t>, &match_local_port},
};

const ConditionField* find_field(const Guid& key) {
  for (const auto& field : kConditionFields)
    if (field.key == key) return &field;
  return nullptr;
}

Result check_condition(const Condition& c, const LayerInfo& layer) {
  const ConditionField* field = find_field(c.field);
  return field != nullptr ? field->check(c, layer) : kFwpConditionNotFound;
}

// Only filters whose every condition passed check_condition reach a commit.
std::string match_text(const Condition& c) { return find_field(c.field)->match(c); }

const char* verdict(const Filter& f) {
  if (f.action == ActionType::block) return "drop";
  // A permit whose action right is cleared is final; a plain permit leaves the decision to the
  // sublayers below, where a block still wins.
  return (f.flags & kFilterFlagClearActionRight) != 0 ? "accept" : "return";
}

std::uint64_t weight_of(const Filter& f) {
  const auto* w = std::get_if<std::uint64_t>(&f.weight);
  return w != nullptr ? *w : 0;
}

// Conditions on one field are alternatives, conditions on different fields must all hold: one
// rule for every choice of one condition per field.
std::vector<std::vector<const Condition*>> alternatives(const std::vector<Condition>& conditions) {
  std::vector<std::vector<const Condition*>> groups;
  for (const auto& c : conditions) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.front()->field == c.field; });
    if (it == groups.end())
      groups.push_back({&c});
    else
      it->push_back(&c);
  }
  std::vector<std::vector<const Condition*>> rules{{}};
  for (const auto& group : groups) {
    std::vector<std::vector<const Condition*>> next;
    for (const auto& rule : rules)
      for (const Condition* c : group) {
        next.push_back(rule);
        next.back().push_back(c);
      }
    rules = std::move(next);
  }
  return rules;
}

}  // namespace

Result check_sublayer(const Sublayer& s) {
  if (s.display.name.empty()) return kFwpNullDisplayName;
  // Only dynamic sessions exist here, and a dynamic session cannot hold persistent objects.
  if ((s.flags & kSublayerFlagPersistent) != 0) return kFwpLifetimeMismatch;
  if (s.flags != 0) return kFwpInvalidFlags;
  if (s.provider_key) return kFwpProviderNotFound;
  return kSuccess;
}

Result check_filter(const Filter& f, const SessionState& state) {
  if (f.display.name.empty()) return kFwpNullDisplayName;
  if ((f.flags & kFilterFlagPersistent) != 0) return kFwpLifetimeMismatch;
  if ((f.flags & ~kFilterFlagClearActionRight) != 0) return kFwpInvalidFlags;
  if (f.provider_key) return kFwpProviderNotFound;
  const LayerInfo* layer = find_layer(f.layer_key);
  if (layer == nullptr) return kFwpLayerNotFound;
  // A sublayer of another session lives in another table, which no rule of ours can jump to.
  if (f.sublayer_key != kSublayerUniversal &&
      std::none_of(state.sublayers.begin(), state.sublayers.end(),
                   [&](const Sublayer& s) { return s.key == f.sublayer_key; }))
    return kFwpSublayerNotFound;
  if (!std::holds_alternative<std::monostate>(f.weight) && !std::holds_alternative<std::uint64_t>(f.weight))
    return kFwpInvalidWeight;
  if (f.action != ActionType::block && f.action != ActionType::permit) return kFwpInvalidActionType;
  for (const auto& c : f.conditions)
    if (const Result r = check_condition(c, *layer); r != kSuccess) return r;
  return kSuccess;
}

std::string commit_commands(const std::string& table, const SessionState& state, bool replace) {
  std::string out;
  if (replace) out += "delete table inet " + table + "\n";
  if (state.empty()) return out;
  const std::string prefix = " inet " + table + " ";
  out += "add table" + prefix + "{ flags owner; }\n";
  for (const auto& s : state.sublayers)
    out += "add chain" + prefix + std::string(kSublayerRecord) + to_name(s.key) + "\n";

  struct SublayerOrder {
    Guid key;
    std::uint16_t weight;
    std::size_t position;
  };
  std::vector<SublayerOrder> order{{kSublayerUniversal, kSublayerUniversalWeight, 0}};
  for (std::size_t i = 0; i < state.sublayers.size(); ++i)
    order.push_back({state.sublayers[i].key, state.sublayers[i].weight, i + 1});
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.position < b.position;
  });

  for (const auto& layer : kLayers) {
    std::string jumps;
    for (const auto& sub : order) {
      std::vector<const Filter*> filters;
      for (const auto& f : state.filters)
        if (f.layer_key == layer.key && f.sublayer_key == sub.key) filters.push_back(&f);
      if (filters.empty()) continue;
      std::stable_sort(filters.begin(), filters.end(),
                       [](const Filter* a, const Filter* b) { return weight_of(*a) > weight_of(*b); });
      const std::string chain = std::string(layer.chain) + "/" + to_name(sub.key);
      out += "add chain" + prefix + chain + "\n";
      for (const Filter* f : filters)
        for (const auto& rule : alternatives(f->conditions)) {
          out += "add rule" + prefix + chain;
          for (const Condition* c : rule) out += " " + match_text(*c);
          out += std::string(" ") + verdict(*f) + " comment \"" + std::string(kFilterComment) +
                 to_name(f->key) + "\"\n";
        }
      jumps += "add rule" + prefix + layer.chain + " jump " + chain + "\n";
    }
    if (jumps.empty()) continue;
    out += "add chain" + prefix + layer.chain + " { type filter hook output priority 0; policy accept; }\n";
    out += "add rule" + prefix + layer.chain + " meta nfproto != " + layer.nfproto + " return\n";
    out += jumps;
  }
  return out;
}

ForeignKeys foreign_keys(std::string_view listing, std::string_view own_table) {
  ForeignKeys keys;
  bool foreign = false;  // in another engine's table
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);

    if (line.starts_with("table ")) {
      // "table <family> <name> {"
      const auto name_at = line.find(' ', 6);
      const auto name_end = name_at == std::string_view::npos ? name_at : line.find(' ', name_at + 1);
      const auto name = name_at == std::string_view::npos ? std::string_view()
                                                          : line.substr(name_at + 1, name_end - name_at - 1);
      foreign = name.starts_with(kTablePrefix) && name != own_table;
      continue;
    }
    if (!foreign) continue;
    const std::string record = "chain " + std::string(kSublayerRecord);
    if (line.starts_with(record)) {
      if (auto g = guid_from_name(line.substr(record.size(), 36))) keys.sublayers.push_back(*g);
      continue;
    }
    const std::string comment = "comment \"" + std::string(kFilterComment);
    if (const auto at = line.find(comment); at != std::string_view::npos)
      if (auto g = guid_from_name(line.substr(at + comment.size(), 36))) keys.filters.push_back(*g);
  }
  return keys;
}

}  // namespace tarnwick::wfp::detail
