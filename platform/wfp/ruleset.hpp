#pragma once
// How a session's sublayers and filters become nftables commands, and how the committed
// sessions of other engines are read back from a listing. Internal to the engine.
#include <string>
#include <string_view>
#include <vector>

#include "platform/wfp/wfp.hpp"

namespace tarnwick::wfp::detail {

// Every engine's table starts with this, so other engines can find it.
inline constexpr std::string_view kTablePrefix = "tarnwick-wfp-";

struct SessionState {
  std::vector<Sublayer> sublayers;  // in add order
  std::vector<Filter> filters;      // in add order
  bool empty() const { return sublayers.empty() && filters.empty(); }
};

// Checks a sublayer or filter against what this host can express and against the session's own
// sublayers; 0 when it can be added.
Result check_sublayer(const Sublayer& sublayer);
Result check_filter(const Filter& filter, const SessionState& state);

// One batch that makes the kernel's table equal to `state`: it deletes the old table when one was
// committed before (`replace`) and, unless `state` is empty, adds the table with the owner flag,
// one empty chain per sublayer (the record other engines look for), one chain per layer and
// sublayer holding the filters by descending weight, and one output-hook chain per layer that
// visits the sublayers by descending weight.
std::string commit_commands(const std::string& table, const SessionState& state, bool replace);

// Sublayer and filter keys committed by other engines, read from the text of `list ruleset`
// (the JSON listing of nftables 1.0.6 breaks on tables with the owner flag).
struct ForeignKeys {
  std::vector<Guid> sublayers;
  std::vector<Guid> filters;
};
ForeignKeys foreign_keys(std::string_view listing, std::string_view own_table);

}  // namespace tarnwick::wfp::detail
