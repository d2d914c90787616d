/*
 * Parses semantic version text into numbers, pre-release identifiers and build metadata, and
 * orders two parsed versions. parse_version cuts off the build part at the first '+', then the
 * pre-release part at the first '-' of what remains, and requires exactly three numeric core
 * parts. compare ranks by the core numbers and then by pre-release, and never looks at build.
 */
#include "lib/updater/version.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

namespace tarnwick::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // Rejects "", "01" and anything with a non-digit; a lone "0" passes.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit would pass 2^64 - 1, so "18446744073709551616" is refused
    // instead of wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Always yields one more part than there are separators: "" gives one empty part and "a..b" gives
// "a", "", "b", which callers then reject as an empty identifier.
std::vector<std::string_view> split(std::string_view s, char on) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(on);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty; numeric ones of the pre-release without leading zeros.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // Build identifiers may keep leading zeros, so "+001" parses while "-01" does not.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger one; any length is compared right.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  // Numeric identifiers rank below alphanumeric ones, so "rc.1" comes before "rc.alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a <=> b;  // ASCII order
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  const auto fail = [&] { return std::unexpected("version invalide : \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  Version v;
  // For "1.2.3-rc.1+exp-7" the build is "exp-7", and the '-' inside it is never taken for a
  // pre-release, because the build is cut off first.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false)) return fail();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return fail();
    for (std::string_view id : split(pre, '.')) v.pre_release.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return fail();
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::weak_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Both lists empty means equal; otherwise the empty side is the release and ranks higher, so
    // 1.0.0 is greater than 1.0.0-rc.
    return b.pre_release.size() == a.pre_release.size() ? std::weak_ordering::equivalent
           : a.pre_release.empty()                      ? std::weak_ordering::greater
                                                        : std::weak_ordering::less;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When all shared identifiers are equal the longer list wins, so 1.0.0-rc.1 is greater than
  // 1.0.0-rc.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tarnwick::updater
