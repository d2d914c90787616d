#pragma once
// The service's reply lines that tests compare with, byte for byte as the service writes them.
#include <string>

namespace tarnwick::test_support::replies {

inline const std::string kOk = "{\"ok\":true,\"error\":null,\"connected\":null,\"rx\":null,\"tx\":null}\n";
inline const std::string kDown = "{\"ok\":true,\"error\":null,\"connected\":false,\"rx\":0,\"tx\":0}\n";
inline const std::string kAuthFailed =
    "{\"ok\":false,\"error\":\"AUTH_FAILED\",\"connected\":null,\"rx\":null,\"tx\":null}\n";
inline const std::string kBusy =
    "{\"ok\":false,\"error\":\"SERVICE_BUSY\",\"connected\":null,\"rx\":null,\"tx\":null}\n";
inline const std::string kInvalid =
    "{\"ok\":false,\"error\":\"requête invalide\",\"connected\":null,\"rx\":null,\"tx\":null}\n";

}  // namespace tarnwick::test_support::replies
