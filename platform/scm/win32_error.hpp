#pragma once
// The system's own English descriptions of the Windows error codes the service manager stand-in
// speaks, so that messages read as they do on Windows.
#include "platform/errors/win32_errors.hpp"

#include <cstdint>
#include <string>

namespace tarnwick::platform::scm {

// The system's description of a code, ending with a full stop; a generic text for other codes.
std::string win32_error_text(std::uint32_t code);

}  // namespace tarnwick::platform::scm
