#pragma once
// One exchange with the page driver's socket of a client built with the page driver: a script
// (the body of an async function) in, its reply object {"ok", "value" | "error"} out.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnwick::page_drive {

// Why an exchange brought no reply: nothing listened at the socket (the page is not there yet, or
// gone), or the page took the script and its connection ended before an answer (the script may
// have run: one that quits the client ends it so).
enum class NoReply { no_page, connection_ended };

// The page's reply, or why none came.
std::expected<nlohmann::json, NoReply> exchange(const std::string& socket, const std::string& script);

// The last reply of `script`: run once (a page that is not there yet is waited for, 10 s; a
// script the page took is never sent again), or with `until` again every 200 ms until its value
// is true, at most `until` seconds.
std::optional<nlohmann::json> drive(const std::string& socket, const std::string& script,
                                    std::optional<double> until);

// True when `reply` is a success whose value is true.
bool is_true(const std::optional<nlohmann::json>& reply);

}  // namespace tarnwick::page_drive
