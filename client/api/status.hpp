#pragma once
// An HTTP status as the invalid-reply text shows it: "404 Not Found", "599 <unknown status code>".
#include <string>

namespace tarnwick::api {

std::string status_text(long code);

}  // namespace tarnwick::api
