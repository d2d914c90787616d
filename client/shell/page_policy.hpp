#pragma once
// The content-security policy of an HTML answer: the configured policy with the page's script
// hashes added to its script sources.
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::shell {

// `configured` ("name source …; name source …") with "script-src" (created when missing) holding
// "'self'" and then `script_hashes`; unchanged, apart from spacing, when there are no hashes.
std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes);

}  // namespace tarnwick::shell
