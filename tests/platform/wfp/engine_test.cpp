/*
 * Checks a WFP-style engine that turns sessions, sublayers and filters into an nftables ruleset.
 * Each test runs inside a fresh network namespace, entered in SetUp and left in TearDown. Helpers
 * build dynamic sessions, sublayers and filters with fixed keys and defaults, so a test changes
 * only the field it examines. Tests open a handle through the fixture's Api and add objects inside
 * or outside transactions. They then judge the outcome by result codes, by text searched in the
 * namespace's ruleset dump, or by whether a real UDP datagram over loopback arrives.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "platform/wfp/wfp.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/wait.hpp"

namespace wfp = tarnwick::wfp;
using tarnwick::test_support::InNetns;
using tarnwick::test_support::Netns;

namespace {

// Keys shared by the tests; the lowercase forms of their first segments ("11111111", "aaaaaaaa",
// "01234567", "fedcba98") are what the ruleset assertions search for, and kSublayerB also serves
// as a key the engine knows nothing of.
constexpr wfp::Guid kSublayerA = wfp::guid("{11111111-2222-3333-4444-555555555555}");
constexpr wfp::Guid kSublayerB = wfp::guid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
constexpr wfp::Guid kFilterA = wfp::guid("{01234567-89AB-CDEF-0123-456789ABCDEF}");
constexpr wfp::Guid kFilterB = wfp::guid("{FEDCBA98-7654-3210-FEDC-BA9876543210}");

// Every session carries the dynamic flag, because engine_open refuses a plain Session (see
// SessionAndTransactionMisuse). wait_ms is how long this session waits for another session's
// transaction lock; only the contention test passes a nonzero value, 50, so its blocked calls end
// in kFwpTimeout.
wfp::Session dynamic_session(std::uint32_t wait_ms = 0) {
  wfp::Session s;
  s.flags = wfp::kSessionFlagDynamic;
  s.txn_wait_timeout_ms = wait_ms;
  return s;
}

// The display name is filled so the sublayer is not refused for lacking one, as filter_add refuses
// a filter with an empty name; 0xFFFF, the top of the 16-bit range, is the default weight.
wfp::Sublayer sublayer(const wfp::Guid& key, std::uint16_t weight = 0xFFFF) {
  wfp::Sublayer s;
  s.key = key;
  s.display.name = u"test sublayer";
  s.weight = weight;
  return s;
}

wfp::Filter filter(const wfp::Guid& key, const wfp::Guid& sublayer_key, wfp::ActionType action,
                   std::uint64_t weight, std::vector<wfp::Condition> conditions = {}, std::uint32_t flags = 0,
                   const wfp::Guid& layer = wfp::kLayerOutboundTransportV4) {
  wfp::Filter f;
  f.key = key;
  f.display.name = u"test filter";
  f.flags = flags;
  f.layer_key = layer;
  f.sublayer_key = sublayer_key;
  f.weight = weight;
  f.conditions = std::move(conditions);
  f.action = action;
  return f;
}

// Requires the loopback bit in the flags field with flags_all_set; once committed, it appears in
// the ruleset as "meta oiftype loopback".
wfp::Condition loopback_flag() {
  return {wfp::kConditionFlags, wfp::MatchType::flags_all_set, wfp::kConditionFlagIsLoopback};
}
// The port is passed as uint16, the type this field takes; the "index as port" case shows a
// mismatched integer width is refused.
wfp::Condition local_port(std::uint16_t port) {
  return {wfp::kConditionIpLocalPort, wfp::MatchType::equal, port};
}

// Parsing accepts mixed case inside braces. to_string prints uppercase in braces, and to_name
// prints lowercase without braces. guid_from_name takes back only the exact 36-character lowercase
// form: an empty string, one digit short, one digit long, a wrong separator, uppercase and a
// non-hex letter are all rejected.
TEST(WfpGuid, TextForms) {
  constexpr wfp::Guid g = wfp::guid("{D18C9DAE-bfc0-40D2-5E6F-7A8B9C0D1E2F}");
  // static_assert shows guid parses at compile time; lowercase "bfc0" in the input still yields
  // 0xBFC0.
  static_assert(g.data1 == 0xD18C9DAE && g.data2 == 0xBFC0 && g.data3 == 0x40D2);
  static_assert(g.data4[0] == 0x5E && g.data4[1] == 0x6F && g.data4[7] == 0x2F);
  EXPECT_EQ(wfp::to_string(g), "{D18C9DAE-BFC0-40D2-5E6F-7A8B9C0D1E2F}");
  EXPECT_EQ(wfp::to_name(g), "d18c9dae-bfc0-40d2-5e6f-7a8b9c0d1e2f");
  EXPECT_EQ(wfp::guid_from_name(wfp::to_name(g)), g);
  for (const char* bad : {"", "d18c9dae-bfc0-40d2-5e6f-7a8b9c0d1e2", "d18c9dae-bfc0-40d2-5e6f-7a8b9c0d1e2fa",
                          "d18c9dae_bfc0-40d2-5e6f-7a8b9c0d1e2f", "D18C9DAE-BFC0-40D2-5E6F-7A8B9C0D1E2F",
                          "g18c9dae-bfc0-40d2-5e6f-7a8b9c0d1e2f"})
    EXPECT_FALSE(wfp::guid_from_name(bad).has_value()) << bad;
}

// Each test gets its own namespace built from the name "wfp". SetUp enters it, so the engine and
// the sockets act there, and TearDown leaves it explicitly before the fixture's members are
// destroyed.
class WfpEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok()) << "needs root and iproute2";
    inside_ = std::make_unique<InNetns>(ns_);
    ASSERT_TRUE(inside_->ok());
  }
  void TearDown() override { inside_.reset(); }

  // Opens with no server name and Windows NT authentication. A failed open is recorded, but the
  // unopened handle is still returned; calls on such a handle give kErrorInvalidHandle.
  wfp::EngineHandle open(std::uint32_t wait_ms = 0) {
    wfp::EngineHandle h;
    EXPECT_EQ(api_.engine_open({}, wfp::kAuthnWinNt, dynamic_session(wait_ms), h), wfp::kSuccess);
    return h;
  }
  // A dump with no "table" at all means nothing is installed, which is how the tests see that a
  // session left no rules.
  bool ruleset_empty() const { return ns_.ruleset().find("table") == std::string::npos; }

  // Sends one datagram over loopback and says whether it arrived.
  static bool loopback_delivers(std::uint16_t source_port = 0) {
    // rx is bound to port 0, so the kernel picks a free port; getsockname reads it back into addr,
    // which becomes the destination.
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    // tx is bound to source_port, so local-port conditions can match the sender; 40068 in the
    // arbitration test.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(source_port);
    ::bind(tx, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Waits up to 300 ms for rx to become readable; a dropped datagram never arrives, so false
    // covers both blocked and late.
    const bool got = tarnwick::test_support::readable(rx, 300);
    ::close(rx);
    ::close(tx);
    return got;
  }

  Netns ns_{"wfp"};
  std::unique_ptr<InNetns> inside_;
  wfp::Api api_;
};

// Adds inside a transaction reach nftables only at commit. They then form one inet table flagged
// owner, with one chain per sublayer and each filter rule tagged with its lowercase key in a
// comment.
TEST_F(WfpEngine, CommitWritesOneOwnedTableAndCloseRemovesIt) {
  auto h = open();
  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
  std::uint64_t id = 0;
  ASSERT_EQ(api_.filter_add(h,
                            filter(kFilterA, kSublayerA, wfp::ActionType::permit, 7, {loopback_flag()},
                                   wfp::kFilterFlagClearActionRight),
                            &id),
            wfp::kSuccess);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(ruleset_empty()) << "nothing reaches the kernel before the commit";
  ASSERT_EQ(api_.transaction_commit(h), wfp::kSuccess);

  const std::string rules = ns_.ruleset();
  // h.table_name() names the table this session owns, which ties the rules to this handle.
  EXPECT_NE(rules.find("table inet " + h.table_name()), std::string::npos) << rules;
  EXPECT_NE(rules.find("flags owner"), std::string::npos) << rules;
  EXPECT_NE(rules.find("chain sublayer/11111111-2222-3333-4444-555555555555"), std::string::npos) << rules;
  EXPECT_NE(
      rules.find("meta oiftype loopback accept comment \"filter 01234567-89ab-cdef-0123-456789abcdef\""),
      std::string::npos)
      << rules;
  // Packets that no filter decides are accepted, because the base chain hooked on output has
  // policy accept.
  EXPECT_NE(rules.find("type filter hook output priority filter; policy accept;"), std::string::npos)
      << rules;

  EXPECT_EQ(api_.engine_close(h), wfp::kSuccess);
  EXPECT_FALSE(h.is_open());
  EXPECT_TRUE(ruleset_empty()) << ns_.ruleset();
}

// Without a transaction the add commits at once. The handle's destructor alone, with no
// engine_close, removes the table when the block ends.
TEST_F(WfpEngine, DroppingTheHandleEndsTheSession) {
  {
    auto h = open();
    ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
    EXPECT_FALSE(ruleset_empty()) << "an add outside a transaction is committed at once";
  }
  EXPECT_TRUE(ruleset_empty()) << ns_.ruleset();
}

// An abort drops everything added since begin, so the same key can be added again. After a commit,
// a later abort drops only its own adds, which leaves sublayer A and no B.
TEST_F(WfpEngine, AbortKeepsTheCommittedStateOnly) {
  auto h = open();
  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
  ASSERT_EQ(api_.transaction_abort(h), wfp::kSuccess);
  EXPECT_TRUE(ruleset_empty());

  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess) << "the aborted add left nothing";
  ASSERT_EQ(api_.transaction_commit(h), wfp::kSuccess);
  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerB)), wfp::kSuccess);
  ASSERT_EQ(api_.transaction_abort(h), wfp::kSuccess);
  const std::string rules = ns_.ruleset();
  EXPECT_NE(rules.find("sublayer/11111111"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("sublayer/aaaaaaaa"), std::string::npos) << rules;
}

// Each of the three adds outside a transaction is its own commit, yet only one table remains, so
// each commit replaces the previous table rather than adding another.
TEST_F(WfpEngine, LaterCommitsReplaceTheTableAtomically) {
  auto h = open();
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
  ASSERT_EQ(api_.filter_add(h, filter(kFilterA, kSublayerA, wfp::ActionType::block, 1), nullptr),
            wfp::kSuccess);
  ASSERT_EQ(api_.filter_add(h,
                            filter(kFilterB, wfp::kSublayerUniversal, wfp::ActionType::block, 1, {}, 0,
                                   wfp::kLayerOutboundTransportV6),
                            nullptr),
            wfp::kSuccess);
  const std::string rules = ns_.ruleset();
  std::size_t tables = 0;
  // Counts each occurrence of "table " by restarting the search one past every hit.
  for (std::size_t at = 0; (at = rules.find("table ", at)) != std::string::npos; ++at) ++tables;
  EXPECT_EQ(tables, 1u) << rules;
  EXPECT_NE(rules.find("filter 01234567"), std::string::npos) << rules;
  EXPECT_NE(rules.find("filter fedcba98"), std::string::npos) << rules;
  // The IPv6-layer filter in the universal sublayer brings this nfproto guard rule into the
  // ruleset.
  EXPECT_NE(rules.find("meta nfproto != ipv6 return"), std::string::npos) << rules;
}

// Each case starts from a valid permit filter with key kFilterB in sublayer A, changes one thing
// and expects the named error. kSublayerB stands in as an unknown key for the provider, the layer,
// the sublayer and the condition field.
TEST_F(WfpEngine, RefusesWhatCannotBeExpressed) {
  struct Case {
    const char* what;
    std::function<void(wfp::Filter&)> change;
    wfp::Result code;
  };
  const Case cases[] = {
      {"no display name", [](wfp::Filter& f) { f.display.name.clear(); }, wfp::kFwpNullDisplayName},
      {"persistent", [](wfp::Filter& f) { f.flags = wfp::kFilterFlagPersistent; }, wfp::kFwpLifetimeMismatch},
      {"unknown flag", [](wfp::Filter& f) { f.flags = 0x40; }, wfp::kFwpInvalidFlags},
      {"provider", [](wfp::Filter& f) { f.provider_key = kSublayerB; }, wfp::kFwpProviderNotFound},
      {"unknown layer", [](wfp::Filter& f) { f.layer_key = kSublayerB; }, wfp::kFwpLayerNotFound},
      {"unknown sublayer", [](wfp::Filter& f) { f.sublayer_key = kSublayerB; }, wfp::kFwpSublayerNotFound},
      {"weight type", [](wfp::Filter& f) { f.weight = std::uint32_t{5}; }, wfp::kFwpInvalidWeight},
      {"action", [](wfp::Filter& f) { f.action = static_cast<wfp::ActionType>(0x4003); },
       wfp::kFwpInvalidActionType},
      {"unknown field",
       [](wfp::Filter& f) {
         f.conditions = {{kSublayerB, wfp::MatchType::equal, std::uint32_t{1}}};
       },
       wfp::kFwpConditionNotFound},
      {"index as port",
       [](wfp::Filter& f) {
         f.conditions = {{wfp::kConditionInterfaceIndex, wfp::MatchType::equal, std::uint16_t{1}}};
       },
       wfp::kFwpTypeMismatch},
      {"flags matched equal",
       [](wfp::Filter& f) {
         f.conditions = {{wfp::kConditionFlags, wfp::MatchType::equal, std::uint32_t{1}}};
       },
       wfp::kFwpMatchTypeMismatch},
      {"other flag bits",
       [](wfp::Filter& f) {
         f.conditions = {{wfp::kConditionFlags, wfp::MatchType::flags_all_set, std::uint32_t{3}}};
       },
       wfp::kFwpOutOfBounds},
      {"split mask",
       [](wfp::Filter& f) {
         // 0xFF00FF00 has a gap in its ones, so it is no prefix and cannot be a net mask; the
         // 0xFFFFFFFF below is a whole /32.
         f.conditions = {{wfp::kConditionIpRemoteAddress, wfp::MatchType::equal,
                          wfp::V4AddrAndMask{0x0A000001, 0xFF00FF00}}};
       },
       wfp::kFwpInvalidNetMask},
      {"IPv4 address on the IPv6 layer",
       [](wfp::Filter& f) {
         f.layer_key = wfp::kLayerOutboundTransportV6;
         f.conditions = {{wfp::kConditionIpRemoteAddress, wfp::MatchType::equal,
                          wfp::V4AddrAndMask{0x0A000001, 0xFFFFFFFF}}};
       },
       wfp::kFwpTypeMismatch},
      {"same key twice", [](wfp::Filter& f) { f.key = kFilterA; }, wfp::kFwpAlreadyExists},
  };
  // kFilterA is added before the cases so that "same key twice" collides with it.
  auto h = open();
  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
  ASSERT_EQ(api_.filter_add(h, filter(kFilterA, kSublayerA, wfp::ActionType::block, 1), nullptr),
            wfp::kSuccess);
  for (const auto& c : cases) {
    auto f = filter(kFilterB, kSublayerA, wfp::ActionType::permit, 2);
    c.change(f);
    EXPECT_EQ(api_.filter_add(h, f, nullptr), c.code) << c.what;
  }
  auto persistent = sublayer(kSublayerB);
  persistent.flags = wfp::kSublayerFlagPersistent;
  EXPECT_EQ(api_.sublayer_add(h, persistent), wfp::kFwpLifetimeMismatch);
  EXPECT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kFwpAlreadyExists);
  // The universal sublayer exists without being added, so adding it counts as a duplicate.
  EXPECT_EQ(api_.sublayer_add(h, sublayer(wfp::kSublayerUniversal)), wfp::kFwpAlreadyExists);
  EXPECT_EQ(api_.transaction_commit(h), wfp::kSuccess) << "refused adds do not spoil the transaction";
}

// An open with a server name, with authentication service 9, or with a session lacking the dynamic
// flag fails and leaves h closed. Every later call on the closed handle then gives
// kErrorInvalidHandle.
TEST_F(WfpEngine, SessionAndTransactionMisuse) {
  wfp::EngineHandle h;
  EXPECT_EQ(api_.engine_open(u"remote", wfp::kAuthnWinNt, dynamic_session(), h), wfp::kErrorNotSupported);
  EXPECT_EQ(api_.engine_open({}, 9, dynamic_session(), h), wfp::kRpcUnknownAuthnService);
  EXPECT_EQ(api_.engine_open({}, wfp::kAuthnWinNt, wfp::Session{}, h), wfp::kErrorNotSupported);
  EXPECT_FALSE(h.is_open());
  EXPECT_EQ(api_.transaction_begin(h, 0), wfp::kErrorInvalidHandle);
  EXPECT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kErrorInvalidHandle);
  EXPECT_EQ(api_.engine_close(h), wfp::kErrorInvalidHandle);

  h = open();
  EXPECT_EQ(api_.transaction_commit(h), wfp::kFwpNoTxnInProgress);
  EXPECT_EQ(api_.transaction_abort(h), wfp::kFwpNoTxnInProgress);
  ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
  EXPECT_EQ(api_.transaction_begin(h, 0), wfp::kFwpTxnInProgress);
  EXPECT_EQ(api_.engine_close(h), wfp::kSuccess) << "closing aborts the open transaction";
  auto other = open();
  EXPECT_EQ(api_.transaction_begin(other, 0), wfp::kSuccess) << "and releases its lock";
}

// Keys are checked across all sessions in the namespace. The second session cannot reuse the
// first's committed sublayer key, or its filter key even under another sublayer, until the first
// session closes.
TEST_F(WfpEngine, KeysAreUniqueAcrossSessions) {
  auto first = open();
  ASSERT_EQ(api_.transaction_begin(first, 0), wfp::kSuccess);
  ASSERT_EQ(api_.sublayer_add(first, sublayer(kSublayerA)), wfp::kSuccess);
  ASSERT_EQ(api_.filter_add(first, filter(kFilterA, kSublayerA, wfp::ActionType::block, 1), nullptr),
            wfp::kSuccess);
  ASSERT_EQ(api_.transaction_commit(first), wfp::kSuccess);

  auto second = open();
  EXPECT_EQ(api_.sublayer_add(second, sublayer(kSublayerA)), wfp::kFwpAlreadyExists);
  EXPECT_EQ(
      api_.filter_add(second, filter(kFilterA, wfp::kSublayerUniversal, wfp::ActionType::block, 1), nullptr),
      wfp::kFwpAlreadyExists);
  EXPECT_EQ(api_.sublayer_add(second, sublayer(kSublayerB)), wfp::kSuccess) << "other keys are free";

  api_.engine_close(first);
  EXPECT_EQ(api_.sublayer_add(second, sublayer(kSublayerA)), wfp::kSuccess)
      << "a closed session frees its keys";
}

// While the first session holds a transaction, the second waits its 50 ms and gets kFwpTimeout,
// both for an explicit begin and for the implicit transaction of a plain add. After the first
// commits, the lock is free.
TEST_F(WfpEngine, TransactionsOfOneNamespaceRunOneAtATime) {
  auto first = open();
  auto second = open(50);
  ASSERT_EQ(api_.transaction_begin(first, 0), wfp::kSuccess);
  EXPECT_EQ(api_.transaction_begin(second, 0), wfp::kFwpTimeout);
  EXPECT_EQ(api_.sublayer_add(second, sublayer(kSublayerB)), wfp::kFwpTimeout)
      << "an implicit one waits as well";
  ASSERT_EQ(api_.transaction_commit(first), wfp::kSuccess);
  EXPECT_EQ(api_.transaction_begin(second, 0), wfp::kSuccess);
}

// The arbitration of sublayers and weights, judged by a real loopback datagram.
TEST_F(WfpEngine, ArbitrationDecidesRealPackets) {
  // block_all sits in the universal sublayer at weight 1 with no conditions, so it drops every
  // outbound IPv4 transport packet unless a higher sublayer's final permit decides first.
  const wfp::Guid kBlockAll = wfp::guid("{99999999-0000-0000-0000-000000000001}");
  const auto block_all = filter(kBlockAll, wfp::kSublayerUniversal, wfp::ActionType::block, 1);
  // A permit with the clear-action-right flag is final: the block in a lower sublayer no longer
  // overrides it, while a plain permit is still overridden.
  const auto hard = wfp::kFilterFlagClearActionRight;
  struct Case {
    const char* what;
    std::vector<wfp::Filter> filters;
    bool delivered;
  };
  // Within one sublayer the heavier weight decides. Conditions on one field match if any value
  // matches; conditions on different fields must all match. The datagram leaves from port 40068,
  // so local_port(40068) matches and local_port(1) does not. The last case therefore fails to
  // match, and block_all drops the packet.
  const Case cases[] = {
      {"no filter", {}, true},
      {"block only", {block_all}, false},
      {"final permit in a higher sublayer",
       {filter(kFilterA, kSublayerA, wfp::ActionType::permit, 5, {loopback_flag()}, hard), block_all},
       true},
      {"plain permit leaves the block below in force",
       {filter(kFilterA, kSublayerA, wfp::ActionType::permit, 5, {loopback_flag()}), block_all},
       false},
      {"heavier block wins in a sublayer",
       {filter(kFilterA, kSublayerA, wfp::ActionType::permit, 5, {loopback_flag()}, hard),
        filter(kFilterB, kSublayerA, wfp::ActionType::block, 9, {loopback_flag()})},
       false},
      {"heavier permit wins in a sublayer",
       {filter(kFilterB, kSublayerA, wfp::ActionType::block, 5, {loopback_flag()}),
        filter(kFilterA, kSublayerA, wfp::ActionType::permit, 9, {loopback_flag()}, hard)},
       true},
      {"same field: either value",
       {filter(kFilterA, kSublayerA, wfp::ActionType::permit, 5, {local_port(1), local_port(40068)}, hard),
        block_all},
       true},
      {"different fields: all of them",
       {filter(kFilterA, kSublayerA, wfp::ActionType::permit, 5, {loopback_flag(), local_port(1)}, hard),
        block_all},
       false},
  };
  // Every case opens and closes its own session, so each starts from an empty ruleset and must
  // return to delivering afterwards.
  for (const auto& c : cases) {
    auto h = open();
    ASSERT_EQ(api_.transaction_begin(h, 0), wfp::kSuccess);
    ASSERT_EQ(api_.sublayer_add(h, sublayer(kSublayerA)), wfp::kSuccess);
    for (const auto& f : c.filters) ASSERT_EQ(api_.filter_add(h, f, nullptr), wfp::kSuccess) << c.what;
    ASSERT_EQ(api_.transaction_commit(h), wfp::kSuccess) << c.what;
    EXPECT_EQ(loopback_delivers(40068), c.delivered) << c.what << "\n" << ns_.ruleset();
    api_.engine_close(h);
    EXPECT_TRUE(loopback_delivers(40068)) << c.what << ": closing lifts every filter";
  }
}

}  // namespace
