// The way to the server as the packet loop drives it, without a socket: events at chosen times,
// and the decisions and lines that come of them.
#include "service/tunnel/server_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_log.hpp"

using namespace std::chrono_literals;
using namespace tarnwick;
using tunnel::Ipv4Address;
using tunnel::ServerPath;

namespace {

// The adapter's own address is handed to every ServerPath here; a fresh way out whose source is
// this address never takes over.
const Ipv4Address kAdapter{{10, 66, 0, 2}};
const Ipv4Address kLan{{192, 168, 1, 5}};
const Ipv4Address kMobile{{172, 20, 10, 3}};
// The line is built from kGiveUp itself, so the expected text follows that constant if it changes.
const std::string kCutOff = "aucun datagramme n'a pu partir vers le serveur depuis " +
                            std::to_string(tunnel::SendOutage::kGiveUp.count()) + " s : tunnel hors service";
const std::string kBack = "les datagrammes partent de nouveau vers le serveur";

// Each test gets its own scratch log; lines() splits it into bare messages, and at() turns a
// whole-second offset into a time point after t0_, which is taken once when the fixture is built.
class ServerPathTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return test_support::log_messages(log_.text()); }
  ServerPath::Clock::time_point at(std::chrono::seconds s) const { return t0_ + s; }

  const test_support::ScratchLog log_{"tw-path"};
  const ServerPath::Clock::time_point t0_ = ServerPath::Clock::now();
};

// How drive feeds each event: refused is ENETUNREACH on a timer send, refused_too_large is
// EMSGSIZE on a gathered send, sent is a datagram that left, and moved is a new source address of
// kMobile.
enum class What { refused, refused_too_large, sent, moved };
struct Event {
  std::chrono::seconds at;
  What what;
};

// `what` every 5 s from `from` to `to`, both included.
std::vector<Event> every_5s(What what, std::chrono::seconds from, std::chrono::seconds to) {
  // Both ends are included, so from 0s to 10s gives three events, at 0s, 5s and 10s.
  std::vector<Event> events;
  for (auto s = from; s <= to; s += 5s) events.push_back({s, what});
  return events;
}
// a is taken by value and returned with b appended; the caller must keep the result in time order.
std::vector<Event> joined(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct OutageCase {
  const char* name;
  std::vector<Event> events;  // in time order
  bool cut_off;               // at the end of the run
};

// Runs `events` with a tick every second as the loop gives it, a while past the last event;
// returns whether the tunnel is cut off at the end, and how often that changed.
struct OutageRun {
  bool cut_off = false;
  int changes = 0;
};
// Each second, that second's events are applied first and tick comes after, so a refusal and the
// tick it triggers share a time point.
OutageRun drive(ServerPath& path, const std::vector<Event>& events, ServerPath::Clock::time_point t0) {
  OutageRun run;
  // The run goes on for two give-up periods past the last event, so an outage that is still open
  // has time to be declared. With no events it still runs for two periods.
  const auto end = (events.empty() ? 0s : events.back().at) + 2 * tunnel::SendOutage::kGiveUp;
  auto next = events.begin();
  for (auto s = 0s; s <= end; s += 1s) {
    // Events are consumed only while their time equals the current second. An event off a whole
    // second, or out of order, stops every event after it from being applied.
    for (; next != events.end() && next->at == s; ++next) {
      switch (next->what) {
        case What::refused: path.refused(ServerPath::Send::timer, ENETUNREACH, t0 + s); break;
        case What::refused_too_large: path.refused(ServerPath::Send::gathered, EMSGSIZE, t0 + s); break;
        case What::sent: path.sent(); break;
        case What::moved: path.moved(kMobile); break;
      }
    }
    path.tick(t0 + s);
    // cut_off_change yields a value only on a change, so counting those values counts the
    // transitions.
    if (const auto change = path.cut_off_change()) {
      run.cut_off = *change;
      ++run.changes;
    }
  }
  return run;
}

// What counts is how long sends kept being refused, not how old the first refusal is, nor how
// long the silence after it.
TEST_F(ServerPathTest, CutOffOnlyWhileSendsKeepBeingRefusedForLongerThanTheProtocolTries) {
  const auto give_up = tunnel::SendOutage::kGiveUp;
  // The first three cases bracket the limit: refusals every 5 s up to exactly kGiveUp stay up, and
  // one more refusal 5 s later cuts off. A sent datagram or a move, even mid-outage, restarts the
  // count. EMSGSIZE refusals never cut off, even over twice the limit.
  const OutageCase cases[] = {
      {"a lone refusal, then nothing more to send", {{0s, What::refused}}, false},
      {"refused every 5 s for just the give-up time", every_5s(What::refused, 0s, give_up), false},
      {"refused every 5 s for longer", every_5s(What::refused, 0s, give_up + 5s), true},
      {"a datagram left in between",
       joined(joined(every_5s(What::refused, 0s, 60s), {{61s, What::sent}}),
              every_5s(What::refused, 62s, give_up + 5s)),
       false},
      {"ended by a datagram that left",
       joined(every_5s(What::refused, 0s, give_up + 5s), {{give_up + 6s, What::sent}}), false},
      {"ended by a move to another way out",
       joined(every_5s(What::refused, 0s, give_up + 5s), {{give_up + 6s, What::moved}}), false},
      {"only too large for the path", every_5s(What::refused_too_large, 0s, 2 * give_up), false},
  };
  for (const auto& c : cases) {
    // A fresh path for each case keeps one case's outage from carrying into the next.
    ServerPath path(kAdapter, log_.log());
    EXPECT_EQ(drive(path, c.events, t0_).cut_off, c.cut_off) << c.name;
  }
}

TEST_F(ServerPathTest, BeingCutOffAndItsEndAreReportedOnceEachWithTheirLines) {
  ServerPath path(kAdapter, log_.log());
  const auto outage = every_5s(What::refused, 0s, tunnel::SendOutage::kGiveUp + 20s);
  const auto run = drive(path, joined(outage, {{tunnel::SendOutage::kGiveUp + 21s, What::sent}}), t0_);
  EXPECT_FALSE(run.cut_off);
  // Two changes: on when the refusals outlast kGiveUp, and off at the datagram sent one second
  // after the last refusal.
  EXPECT_EQ(run.changes, 2);
  const auto log = lines();
  ASSERT_GE(log.size(), 3u);
  // The first refusal is written at once, tagged with its send kind, here timer.
  EXPECT_EQ(log.front(), "échec envoi udp (timer) : " + platform::os_error_text(ENETUNREACH));
  EXPECT_EQ(std::count(log.begin(), log.end(), kCutOff), 1);
  EXPECT_EQ(log.back(), kBack);
}

struct WayCase {
  const char* name;
  ServerPath::Way current;
  ServerPath::Way fresh;
  bool takes_over;
};

TEST_F(ServerPathTest, AnotherWayOutTakesOverUnlessItIsTheAdaptersOwn) {
  // A way is an optional source address and an interface index; index 0 is used for a socket that
  // follows the routes.
  const ServerPath::Way lan{kLan, 2};
  const WayCase cases[] = {
      {"the same source and interface", lan, {kLan, 2}, false},
      {"another source (a new lease, another uplink)", lan, {kMobile, 3}, true},
      {"the same source on another interface", lan, {kLan, 3}, true},
      {"another source, a socket following the routes", {kLan, 0}, {kMobile, 0}, true},
      {"no source (no route at the moment)", lan, {std::nullopt, 0}, false},
      {"the adapter's own address (the host route being moved)", lan, {kAdapter, 7}, false},
  };
  // takes_over is called on a const path and must log nothing.
  const ServerPath path(kAdapter, log_.log());
  for (const auto& c : cases) EXPECT_EQ(path.takes_over(c.current, c.fresh), c.takes_over) << c.name;
  EXPECT_TRUE(lines().empty());
}

TEST_F(ServerPathTest, UnreachableIsLoggedOnceUntilTheServerIsHeardOrTheSocketMoves) {
  ServerPath path(kAdapter, log_.log());
  const std::string unreachable = "serveur injoignable : " + platform::os_error_text(ECONNREFUSED);
  // Three refusals give one line. heard() rearms the line, as moved() does, and moved() also logs
  // the new source.
  for (int i = 0; i < 3; ++i) path.unreachable(ECONNREFUSED);
  path.heard();
  path.unreachable(ECONNREFUSED);
  path.unreachable(ECONNREFUSED);
  path.moved(kMobile);
  path.unreachable(ECONNREFUSED);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{unreachable, unreachable,
                                      "socket UDP : nouvelle adresse source 172.20.10.3", unreachable}));
}

TEST_F(ServerPathTest, EachRefusalGoesUnderItsSendsLineAndRepeatsAreWrittenAtTheEnd) {
  ServerPath path(kAdapter, log_.log());
  const std::string unreachable = platform::os_error_text(ENETUNREACH);
  // Three gathered refusals give one line at once; the other two are held as repeats.
  for (int i = 0; i < 3; ++i) path.refused(ServerPath::Send::gathered, ENETUNREACH, at(0s));
  // Reply refusals are labelled net->send and timer refusals udp (timer). Each kind gets its own
  // first line.
  path.refused(ServerPath::Send::reply, ENETUNREACH, at(0s));
  path.refused(ServerPath::Send::timer, ENETUNREACH, at(0s));
  path.narrower(EMSGSIZE, at(0s));
  path.tick(at(1s));  // within the period: no repeats yet
  // finish writes the held repeats as the last line, even though no period has ended by 2 s.
  path.finish(at(2s));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "échec envoi udp : " + unreachable,
                "échec envoi net->send : " + unreachable,
                "échec envoi udp (timer) : " + unreachable,
                "datagramme trop grand pour le chemin vers le serveur : " + platform::os_error_text(EMSGSIZE),
                "échec envoi udp : 2 répétitions en 2 s",
            }));
}

}  // namespace
