#pragma once
// Splits a service's registered command line into the program and its arguments, by the rules
// Windows applies to command lines: white space separates, double quotes group, backslashes
// escape a quote only when they stand right before it.
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::sc {

std::vector<std::string> split_command_line(std::string_view line);

}  // namespace tarnwick::sc
