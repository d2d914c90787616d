#pragma once
// The root certificates the client trusts for HTTPS (the API, the updates), embedded when the
// program is built (PEM, from Debian's ca-certificates, i.e. Mozilla's CA programme).
#include <string_view>

namespace tarnwick::https {

std::string_view ca_bundle();

}  // namespace tarnwick::https
