#pragma once
// Requests to the real service and checks of the pc namespace, shared by the tunnel's
// end-to-end tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/service_replies.hpp"
#include "tests/support/topology.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick::tunnel::test {

using test_support::enter_netns;
using test_support::eventually;
using test_support::Topology;

using test_support::replies::kDown;
using test_support::replies::kOk;

// A test with the pc and server namespaces made and linked, nothing started in them yet.
template <typename Base = ::testing::Test>
class TopologyTestOn : public Base {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root for network namespaces";
    ASSERT_TRUE(topology_.ok());
  }
  Topology topology_;
};
using TopologyTest = TopologyTestOn<>;

// A test with the real service running in the pc namespace and wireguard-go as its server.
class ServiceWithServerTest : public TopologyTest {
 protected:
  void SetUp() override {
    TopologyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(topology_.start_wireguard_go());
    ASSERT_TRUE(topology_.start_service());
  }
};

inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

inline std::string connect_request(const std::string& config, bool kill_switch) {
  return "{\"Connect\":{\"config\":" + json_string(config) +
         ",\"killswitch\":" + (kill_switch ? "true" : "false") + "}}";
}

// The reply line of a request that failed with `error`.
inline std::string failure(const std::string& error) {
  return "{\"ok\":false,\"error\":" + json_string(error) + ",\"connected\":null,\"rx\":null,\"tx\":null}\n";
}

struct Counters {
  bool connected = false;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

// What a Status request answers, or nothing when the reply has another shape.
inline std::optional<Counters> status(const Topology& t) {
  const std::string reply = t.request(R"({"Status":null})");
  std::smatch m;
  static const std::regex shape(
      R"(^\{"ok":true,"error":null,"connected":(true|false),"rx":(\d+),"tx":(\d+)\}\n$)");
  if (!std::regex_match(reply, m, shape)) return std::nullopt;
  return Counters{m[1] == "true", std::stoull(m[2]), std::stoull(m[3])};
}

inline bool ping(const Topology& t, const std::string& address) {
  return t.in_pc({"ping", "-c", "2", "-i", "0.2", "-W", "2", address}).exit_code == 0;
}

inline bool has_adapter(const Topology& t) {
  return t.in_pc({"ip", "link", "show", "dev", "Tarnwick"}).exit_code == 0;
}

inline std::string nft_tables(const Topology& t) { return t.in_pc({"nft", "list", "tables"}).out; }

// The packets of the first counter in an `nft list` listing, or nothing when it shows none.
inline std::optional<std::uint64_t> counted_packets(const std::string& listing) {
  std::smatch m;
  static const std::regex counter(R"(counter packets (\d+))");
  if (!std::regex_search(listing, m, counter)) return std::nullopt;
  return std::stoull(m[1]);
}

inline std::string routes(const Topology& t) {
  return t.in_pc({"ip", "-4", "route"}).out + t.in_pc({"ip", "-6", "route"}).out;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines appear in this order in the log (other lines may come between them).
inline ::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = log.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwick::tunnel::test
