// The request client against fake services on the port, in a network namespace of the test's own.
#include "client/service_link/request_client.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/client/service_link/fake_service.hpp"
#include "tests/support/build_folder.hpp"
#include "tests/support/network_environment.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_replies.hpp"
#include "tests/support/signal_storm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::test::FakeService;
using tarnwick::test_support::read_file;
using tarnwick::test_support::TempDir;

namespace tarnwick::service_link {
namespace {

// Registering the environment at static initialization makes the test runner set up the private
// network before any test runs. The runner takes ownership of it, and the pointer is kept only so
// that the registration happens. Each fixture's SetUp then checks ready().
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
using tarnwick::test_support::replies::kDown;

// This is the exact line the client must send for a Status request: compact JSON, "auth" before
// "request", and one line feed at the end. The token is pasted in unescaped, so it only fits
// tokens that JSON would not escape.
std::string status_line(const std::string& token) {
  return "{\"auth\":\"" + token + "\",\"request\":\"Status\"}\n";
}

// The steady clock cannot be set back, so a measured wait can only come out longer than it was.
// The result is in seconds, for example 1.25 for 1250 ms.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test gets a fresh scratch root. places_ points users at it and system32 at the built tools,
// so the token file and any tool the client runs stay inside the test. temp_, root_ and places_
// are declared in that order because each initializer reads the one before it.
class RequestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PrivateNetwork::ready());
    // The client runs its tools from this folder. Without it the token-file steps could not behave
    // as on the real platform.
    ASSERT_TRUE(fs::is_directory(test_support::build_bin() / "system32")) << test_support::build_bin();
  }
  void write_token(const std::string& content) const {
    // A fresh root has no profile folders, so the whole parent chain is made first.
    fs::create_directories(token_file().parent_path());
    // The content is written exactly as given, with no line feed added. Tests can therefore
    // control surrounding whitespace byte for byte.
    std::ofstream(token_file()) << content;
  }
  // In the profile of the account running the test, under the test's own users folder.
  fs::path token_file() const {
    // The account name comes from the effective user, the same account under which the client
    // computes its profile.
    const passwd* me = ::getpwuid(::geteuid());
    return root_ / "users" / (me != nullptr ? me->pw_name : "") / ".config" / "Tarnwick" / "ipc_token";
  }
  // SYN packets sent to the service's port since the counter was made.
  std::uint64_t syn_count() const {
    // The named counter is listed through nft. Its text output holds "packets N" for the SYNs it
    // has matched.
    const auto listed = test_support::run({"nft", "list", "counter", "inet", "twcount", "syn"});
    // The pattern is static, so it is compiled once and reused on every call.
    static const std::regex packets(R"(packets (\d+))");
    std::smatch m;
    // If the listing fails or holds no match, the result is 0. A counter that was never made
    // therefore reads as no attempts.
    return std::regex_search(listed.out, m, packets) ? std::stoull(m[1]) : 0;
  }

  TempDir temp_{"tw-request-client"};
  const fs::path root_ = temp_.path();
  // Only users and system32 are overridden. Every other place stays as the environment gives it,
  // so the client sees the same folders it would see when started normally.
  const platform::Places places_ = [this] {
    auto places = platform::places_from_environment();
    places.users = root_ / "users";
    places.system32 = test_support::build_bin() / "system32";
    return places;
  }();
};

TEST_F(RequestClientTest, NoListenerGivesServiceUnavailableAfterTheTimeOutWithAttemptsOf400Ms) {
  write_token(kToken);
  // The table, counter, chain and rule are added in this order because each one names the one
  // before it. Any failure stops the test before the request is timed.
  ASSERT_EQ(test_support::run({"nft", "add", "table", "inet", "twcount"}).exit_code, 0);
  ASSERT_EQ(test_support::run({"nft", "add", "counter", "inet", "twcount", "syn"}).exit_code, 0);
  // Hooking the output path at priority 0 sees packets this host sends to itself in the namespace.
  ASSERT_EQ(test_support::run(
                {"nft", "add", "chain", "inet", "twcount", "out", "{ type filter hook output priority 0 ; }"})
                .exit_code,
            0);
  // Each connection attempt starts with a SYN, so the counter for SYNs to port 48921 stands for
  // the attempts the client made.
  ASSERT_EQ(test_support::run({"nft", "add", "rule", "inet", "twcount", "out", "tcp", "dport", "48921", "tcp",
                               "flags", "syn", "counter", "name", "syn"})
                .exit_code,
            0);

  // The time taken is held against the attempts counted: a loaded machine stretches every
  // attempt and pause, never shortens one, so only lower bounds on time hold.
  auto start = std::chrono::steady_clock::now();
  // With nothing listening, a 1 s budget must end in the unavailable error and not in the read
  // time-out.
  auto result = send_request(places_, request_protocol::StatusRequest{}, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SERVICE_UNAVAILABLE");
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 1.0);
  // Each attempt lasts its 300 ms and a 100 ms pause follows it. Refused at once and retried after
  // the pause alone, there would be about ten attempts.
  const auto attempts = syn_count();
  // A worked bound: n attempts take at least n × 0.4 s, less the 0.1 s pause after the last one.
  // With 3 attempts the wait must be at least 1.1 s; a time shorter than that means attempts were
  // closer together than 400 ms.
  EXPECT_GE(waited, 0.4 * static_cast<double>(attempts) - 0.1) << attempts << " attempts";
  // Attempts begin at 0, 0.4 and 0.8 s at the earliest, so no fourth one begins before the time-out;
  // the second begins long before it.
  EXPECT_GE(attempts, 2u);
  // A fourth attempt could only begin at 1.2 s, after the 1 s time-out has passed.
  EXPECT_LE(attempts, 3u);

  // Below the length of one attempt: one whole attempt, and no second.
  start = std::chrono::steady_clock::now();
  // 50 ms is shorter than one 300 ms attempt. The attempt that has started still runs to its end
  // before the client gives up.
  result = send_request(places_, request_protocol::StatusRequest{}, 50ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SERVICE_UNAVAILABLE");
  EXPECT_GE(seconds_since(start), 0.3);
  // The counter was not reset, so the second request must add exactly one SYN to the first
  // request's total.
  EXPECT_EQ(syn_count(), attempts + 1);
  // The table is removed so that its counter and rule do not count packets in later tests. The
  // exit code is not checked.
  test_support::run({"nft", "delete", "table", "inet", "twcount"});
}

// No token is written here, so the first request must make the file itself.
TEST_F(RequestClientTest, CreatesTheTokenFileAndSendsExactlyItsText) {
  FakeService service(kDown);
  ASSERT_TRUE(service.ok());
  const auto reply = send_request(places_, request_protocol::StatusRequest{}, 3s);
  ASSERT_TRUE(reply) << reply.error();

  // The file's text is what the client must have used as auth. The test reads it back instead of
  // guessing it.
  const std::string token = read_file(token_file());
  // The regex must match the whole text, so a trailing line feed or uppercase digits would fail.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permission bits. Any
  // extra bit set beside owner read therefore fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // icacls ran
  // The fake records one line per request, so exactly one line means nothing else was sent before
  // it.
  ASSERT_EQ(service.lines().size(), 1u);
  EXPECT_EQ(service.lines()[0], status_line(token));

  // The same file serves the next request: nothing rewrites a token that can be read.
  ASSERT_TRUE(send_request(places_, request_protocol::StatusRequest{}, 3s));
  // Even with the file at mode 0400, a second request reads it unchanged.
  EXPECT_EQ(read_file(token_file()), token);
  // The second request must carry the same auth as the first.
  EXPECT_EQ(service.lines().at(1), status_line(token));
}

TEST_F(RequestClientTest, ATokenFileIsSentTrimmedAndLeftAsItIs) {
  FakeService service(kDown);
  ASSERT_TRUE(service.ok());
  // The two contents are a valid token padded with spaces and a line feed, and a short word padded
  // with a tab and CR LF.
  for (const std::string& content : {"  " + kToken + "\n", std::string("\tshort\r\n")}) {
    write_token(content);
    ASSERT_TRUE(send_request(places_, request_protocol::StatusRequest{}, 3s));
    // The file keeps its padding: trimming applies only to the text that is sent.
    EXPECT_EQ(read_file(token_file()), content);
  }
  const auto lines = service.lines();
  // One line per loop pass, two in all.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], status_line(kToken));
  // "short" is sent as it is, so the client checks no length or character set on a token it reads.
  EXPECT_EQ(lines[1], status_line("short"));
}

TEST_F(RequestClientTest, TheTokenLivesInTheAccountsProfileWhateverTheClientsFolderIs) {
  FakeService service(kDown);
  ASSERT_TRUE(service.ok());
  const fs::path elsewhere = root_ / "elsewhere";
  using Folder = std::optional<fs::path> platform::Places::*;
  // The pointer-to-member lets one loop move appdata and then config_home, each alone.
  for (const Folder folder : {&platform::Places::appdata, &platform::Places::config_home}) {
    auto moved = places_;
    // Only the chosen folder changes; every other place keeps the fixture's value.
    moved.*folder = elsewhere;
    // token_file_path must not follow either folder. It stays under the account's profile in
    // users.
    EXPECT_EQ(token_file_path(moved), token_file());
  }
  auto moved = places_;
  moved.appdata = elsewhere;
  moved.config_home = elsewhere;
  // Both folders are moved at once, and a token is made on the request.
  EXPECT_TRUE(send_request(moved, request_protocol::StatusRequest{}, 3s));
  // Neither the token nor any folder for it was made under the moved locations.
  EXPECT_FALSE(fs::exists(elsewhere));
  const std::string token = read_file(token_file());
  // A token made by the client is 64 characters long.
  EXPECT_EQ(token.size(), 64u);
  ASSERT_EQ(service.lines().size(), 1u);
  EXPECT_EQ(service.lines()[0], status_line(token));
}

TEST_F(RequestClientTest, ATokenThatCannotBeReadOrWrittenEndsBeforeAnyConnection) {
  FakeService service(kDown);
  ASSERT_TRUE(service.ok());
  // A folder at the file's own path makes reading fail, and writing cannot replace it either.
  fs::create_directories(token_file());  // a folder where the file should be
  const auto reply = send_request(places_, request_protocol::StatusRequest{}, 3s);
  ASSERT_FALSE(reply);
  // The message carries the system's text and its errno value, behind the "jeton IPC : " prefix.
  EXPECT_EQ(reply.error(), "jeton IPC : Is a directory (os error 21)");
  // read_token on an absent path reports the error and makes no file. Making a new token happens
  // in send_request.
  EXPECT_EQ(read_token(root_ / "nowhere"),
            std::unexpected(std::string("jeton IPC : No such file or directory (os error 2)")));
  // The failure comes before any probe, so the fake never saw even a connection.
  EXPECT_EQ(service.probes(), 0);
  EXPECT_TRUE(service.lines().empty());

  // Bytes that are not UTF-8 cannot be a token.
  fs::remove(token_file());
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the reader refuses them before any trimming.
  write_token("\xff\xfe");
  EXPECT_EQ(read_token(token_file()),
            std::unexpected(std::string("jeton IPC : stream did not contain valid UTF-8")));
}

TEST_F(RequestClientTest, RequestLinesAreCompactWithAuthFirst) {
  write_token(kToken);
  FakeService service(kDown);
  ASSERT_TRUE(service.ok());
  // The config holds a line feed, a double quote, a backslash, a non-ASCII letter and the control
  // byte 0x01. Each must come out escaped the way JSON requires.
  ASSERT_TRUE(
      send_request(places_, request_protocol::ConnectRequest{"[Interface]\nA = \"é\\\"\x01", true}, 3s));
  ASSERT_TRUE(send_request(places_, request_protocol::ConnectRequest{"", false}, 3s));
  ASSERT_TRUE(send_request(places_, request_protocol::DisconnectRequest{}, 3s));
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"auth\":\"" + kToken +
                "\",\"request\":{\"Connect\":{\"config\":\"[Interface]\\nA = \\\"é\\\\\\\"\\u0001\","
                "\"killswitch\":true}}}\n");
  EXPECT_EQ(lines[1], "{\"auth\":\"" + kToken +
                          "\",\"request\":{\"Connect\":{\"config\":\"\",\"killswitch\":false}}}\n");
  // Disconnect carries no fields, so it is sent as a bare string, as Status is.
  EXPECT_EQ(lines[2], "{\"auth\":\"" + kToken + "\",\"request\":\"Disconnect\"}\n");
  // A text JSON cannot carry is refused, not altered, and nothing is sent.
  const auto refused = send_request(places_, request_protocol::ConnectRequest{"\xc3", false}, 3s);
  ASSERT_FALSE(refused);
  // "\xc3" is a UTF-8 lead byte with no continuation byte. Serializing it fails on the client side
  // with the "écriture : " prefix.
  EXPECT_TRUE(refused.error().starts_with("écriture : ")) << refused.error();
  // The refused request added no line to the three already recorded.
  EXPECT_EQ(service.lines().size(), 3u);
}

// name is shown through SCOPED_TRACE. reply is the raw bytes the fake sends and mode is how it
// sends them. expected is either the response to compare field by field or the exact error text.
struct ReplyCase {
  const char* name;
  std::string reply;
  FakeService::Mode mode;
  std::expected<request_protocol::Response, std::string> expected;
};

// Building the response field by field lets each expectation in the table below fit on one line.
request_protocol::Response response(bool ok, std::optional<std::string> error, std::optional<bool> connected,
                                    std::optional<std::uint64_t> rx, std::optional<std::uint64_t> tx) {
  request_protocol::Response r;
  r.ok = ok;
  r.error = std::move(error);
  r.connected = connected;
  r.rx = rx;
  r.tx = tx;
  return r;
}

// This wraps the text so that a table entry can hold an error in place of a response.
std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

TEST_F(RequestClientTest, RepliesAreReadByTheirRules) {
  write_token(kToken);
  using Mode = FakeService::Mode;
  // The cases cover four rules. A null field reads as absent, unknown keys are skipped, and 2^64 −
  // 1 still fits a counter. A reply ended by CR alone still parses. A missing ok, a second value,
  // a repeated key and a negative counter are each refused with the parser's position. A line
  // longer than kMaxReplyLine is refused by length.
  const std::vector<ReplyCase> cases = {
      {"all five",
       R"({"ok":true,"error":null,"connected":true,"rx":10,"tx":20})"
       "\n",
       Mode::reply, response(true, std::nullopt, true, 10, 20)},
      {"only ok", "{\"ok\":true}\n", Mode::reply,
       response(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"connected null",
       R"({"ok":true,"connected":null})"
       "\n",
       Mode::reply, response(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"service error, accents", "{\"ok\":false,\"error\":\"clé privée manquante\",\"extra\":[1,{}]}\n",
       Mode::reply, response(false, "clé privée manquante", std::nullopt, std::nullopt, std::nullopt)},
      {"largest counters",
       R"({"ok":true,"rx":18446744073709551615,"tx":0})"
       "\n",
       Mode::reply, response(true, std::nullopt, std::nullopt, 18446744073709551615u, 0)},
      {"carriage return, no line feed", "{\"ok\":true}\r", Mode::reply,
       response(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
      {"only error null", "{\"error\":null}\n", Mode::reply,
       error("réponse : missing field `ok` at line 1 column 14")},
      {"a second value", "{\"ok\":true} {\"ok\":true}\n", Mode::reply,
       error("réponse : trailing characters at line 1 column 13")},
      {"a key twice", "{\"ok\":true,\"ok\":false}\n", Mode::reply,
       error("réponse : duplicate field `ok` at line 1 column 15")},
      {"negative counter", "{\"ok\":true,\"rx\":-1}\n", Mode::reply,
       error("réponse : invalid value: integer `-1`, expected u64 at line 1 column 18")},
      {"closed without a line", "", Mode::close,
       error("réponse : EOF while parsing a value at line 1 column 0")},
      {"a line feed alone", "\n", Mode::reply,
       error("réponse : EOF while parsing a value at line 1 column 0")},
      {"endless line", std::string(kMaxReplyLine + 10, ' '), Mode::reply,
       error("réponse : ligne de plus de 65536 octets")},
  };
  // Each case gets its own fake, so its reply is the only one the request can read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service(c.reply, c.mode);
    ASSERT_TRUE(service.ok());
    const auto got = send_request(places_, request_protocol::StatusRequest{}, 3s);
    // Success and failure are compared first, and an unexpected error is printed as it stands.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "a response" : got.error());
    if (!got) {
      EXPECT_EQ(got.error(), c.expected.error());
      continue;
    }
    // The five fields are compared one by one, so a failure names the field that differs.
    EXPECT_EQ(got->ok, c.expected->ok);
    EXPECT_EQ(got->error, c.expected->error);
    EXPECT_EQ(got->connected, c.expected->connected);
    EXPECT_EQ(got->rx, c.expected->rx);
    EXPECT_EQ(got->tx, c.expected->tx);
  }
}

TEST_F(RequestClientTest, ASilentServiceTimesOutAndAZeroTimeOutIsRefused) {
  write_token(kToken);
  // The silent fake accepts but never writes, so only the client's read time-out can end the
  // request.
  FakeService service("", FakeService::Mode::silent);
  ASSERT_TRUE(service.ok());
  const auto start = std::chrono::steady_clock::now();
  const auto got = send_request(places_, request_protocol::StatusRequest{}, 700ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "SERVICE_TIMEOUT");
  // The error may not come before the full 0.7 s has passed.
  EXPECT_GE(seconds_since(start), 0.7);
  // No time-out at all would let a silent service hold the caller for ever.
  const auto zero = send_request(places_, request_protocol::StatusRequest{}, 0ns);
  ASSERT_FALSE(zero);
  // A zero duration is refused when the time-out is set, before any wait, with the prefix "timeout
  // lecture : ".
  EXPECT_EQ(zero.error(), "timeout lecture : cannot set a 0 duration timeout");
}

TEST_F(RequestClientTest, ASilentServiceTimesOutInTimeUnderAStreamOfSignals) {
  write_token(kToken);
  FakeService service("", FakeService::Mode::silent);
  ASSERT_TRUE(service.ok());
  // Far longer than the margin below: a read that each signal started afresh would last as long.
  const test_support::SignalStorm storm(50ms, 40s);
  // The storm is already running when the clock starts, so the whole wait takes place under
  // signals.
  const auto start = std::chrono::steady_clock::now();
  const auto got = send_request(places_, request_protocol::StatusRequest{}, 2s);
  const double waited = seconds_since(start);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "SERVICE_TIMEOUT");
  EXPECT_GE(waited, 2.0);
  // A liveness bound that a loaded machine keeps.
  EXPECT_LT(waited, 2.0 + 8.0);
  // More than 10 signals sent shows that the storm ran during the request rather than stopping
  // before it.
  EXPECT_GT(storm.sent(), 10);
}

TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0xa0}, std::byte{0xff}};
  // A non-empty start shows that to_hex appends and does not replace.
  std::string out = "x";
  to_hex(bytes, out);
  // Every byte gives exactly two lowercase digits with its leading zero kept: 0x00 gives "00" and
  // 0x0f gives "0f", and 0xa0 and 0xff follow.
  EXPECT_EQ(out, "x000fa0ff");
}

}  // namespace
}  // namespace tarnwick::service_link
