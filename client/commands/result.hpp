#pragma once
// What a command answers: its result as one compact JSON text ("null", "true", "{...}"), or the
// one error text that reaches the page unchanged.
#include <expected>
#include <string>

namespace tarnwick::commands {

using CommandResult = std::expected<std::string, std::string>;

}  // namespace tarnwick::commands
