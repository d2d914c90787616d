#pragma once
// From a request URL of the page's origin to the key of a stored file.
#include <string>
#include <string_view>

namespace tarnwick::shell {

// The path that `url` names below `origin`: query and fragment cut, one final "/" dropped,
// percent-decoded (ill-formed UTF-8 as U+FFFD), a leading "/" dropped, "index.html" when empty.
// A URL of another origin names the empty path, so "index.html".
std::string request_path(std::string_view url, std::string_view origin);

// The store key of `path`: "/" and the segments (split at "/" and "\", empty and "." segments
// dropped, ".." kept as it is) joined by "/".
std::string asset_key(std::string_view path);

}  // namespace tarnwick::shell
