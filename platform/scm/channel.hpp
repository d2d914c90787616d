#pragma once
// The control channel between the service manager and one service process: a sequenced-packet
// socket pair, one message per packet. The manager hands its end's number to the service program
// in the environment variable below.
//
//   service -> manager   "HELLO <service name>"                 the dispatcher is connected
//   manager -> service   "START" then "\0<argument>" per argument  run the service routine
//   service -> manager   "STATUS <seven status fields>"          a status report
//   manager -> service   "CONTROL <id> <control> <event type>"   deliver a control
//   service -> manager   "RESULT <id> <result code>"             the handler's answer
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform::scm {

inline constexpr const char* kChannelEnvironment = "TARNWICK_SCM_CHANNEL";
inline constexpr std::size_t kMaxMessage = 65536;

bool send_message(int fd, std::string_view message);
// One whole message; nothing at the end of the channel or on an error.
std::optional<std::string> receive_message(int fd);

// The words of a message separated by single spaces.
std::vector<std::string_view> split_words(std::string_view message);

}  // namespace tarnwick::platform::scm
