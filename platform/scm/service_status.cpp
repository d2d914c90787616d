#include "platform/scm/service_status.hpp"

#include <charconv>

namespace tarnwick::platform::scm {

std::string format_status(const ServiceStatus& s) {
  std::string out;
  for (const std::uint32_t v : {s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                                s.service_specific_exit_code, s.check_point, s.wait_hint}) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

std::optional<ServiceStatus> parse_status(std::string_view text) {
  ServiceStatus s;
  std::uint32_t* fields[] = {&s.service_type,
                             &s.current_state,
                             &s.controls_accepted,
                             &s.win32_exit_code,
                             &s.service_specific_exit_code,
                             &s.check_point,
                             &s.wait_hint};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, *fields[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return s;
}

}  // namespace tarnwick::platform::scm
