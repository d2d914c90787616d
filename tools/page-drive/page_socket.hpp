#pragma once
// One exchange with the page driver's socket of a client built with the page driver: a script
// (the body of an async function) in, its reply object {"ok", "value" | "error"} out.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::page_drive {

// The page's reply; none when the socket is not there yet or the connection broke.
std::optional<nlohmann::json> exchange(const std::string& socket, const std::string& script);

// The last reply of `script`: run once (a page that is not there yet is waited for, 10 s), or
// with `until` again every 200 ms until its value is true, at most `until` seconds.
std::optional<nlohmann::json> drive(const std::string& socket, const std::string& script,
                                    std::optional<double> until);

// True when `reply` is a success whose value is true.
bool is_true(const std::optional<nlohmann::json>& reply);

}  // namespace tarnwick::page_drive
