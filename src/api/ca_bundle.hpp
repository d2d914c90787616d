#pragma once
// The root certificates the client trusts for the API, embedded when the program is built
// (PEM, from Debian's ca-certificates, i.e. Mozilla's CA programme).
#include <string_view>

namespace tarnwick::api {

std::string_view ca_bundle();

}  // namespace tarnwick::api
