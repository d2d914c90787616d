/*
 * Tests the page commands that call the API, run through the dispatcher against the local HTTPS
 * server. Arguments go out as the page gave them and replies come back in the page's form.
 * Failures and argument errors reach the page as rejections, and the token and credentials files
 * change only as sign-in, sign-out and auto-login require. ApiCommands joins the ApiTest fixture
 * to a TestApp whose state holds a client aimed at the test server, the settings and the places.
 * Other tests use a port nobody listens on, or an app with no client at all.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "client/api/token_store.hpp"
#include "client/commands/credentials.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/commands/settings.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "protocol/profile.hpp"
#include "tests/client/api/support.hpp"
#include "tests/client/commands/app_fixture.hpp"

namespace fs = std::filesystem;
namespace api = tarnwick::api;
using nlohmann::json;
using tarnwick::test::Answer;
using tarnwick::test::rejected;
using tarnwick::test::resolved;

namespace {

// kUser has an unknown key and lacks others; kUserPage is what every sign-in and account answer
// must equal.
const std::string kUser =
    R"({"id":5,"name":"N","email":"E","email_verified":false,"subscription":"cancelled","has_vpn_access":false,"has_config":true,"extra":1})";
// The same account in the page form: every key, in order, absent ones as null, unknown ones gone.
const std::string kUserPage =
    R"({"id":5,"name":"N","email":"E","email_verified":false,"subscription":"cancelled","subscription_end":null,"billing_provider":null,"has_vpn_access":false,"has_config":true,"wg_ip":null,"created_at":null})";

// Wraps `data` in the success envelope the client unwraps.
std::string ok(const std::string& data) { return R"({"ok":true,"data":)" + data + "}"; }
// The failure envelope; its message is what reaches the page as the rejection.
const std::string kRefused = R"({"ok":false,"error":{"code":"X","message":"Refusé par le serveur"}})";

class ApiCommands : public ::testing::Test, public tarnwick::test::ApiTest {
 protected:
  ApiCommands() {
    // The commands look the client up in the app state, so one aimed at the test server goes in
    // there alongside the fixture's own.
    app.app.state().manage(api::ApiClientTestAccess::make(profile.places(), server.base(), pki.ca_pem));
    app.app.state().manage(tarnwick::commands::AppSettings{profile.places()});
    app.app.state().manage(profile.places());
  }
  // A command the dispatcher does not handle fails the expectation; no answer at all becomes the
  // rejection "no answer", which then fails the comparison readably.
  Answer call(const std::string& name, json args = json::object()) {
    auto made = app.invoke(tarnwick::commands::invoke_handler, name, std::move(args));
    EXPECT_TRUE(made.handled) << name;
    return made.wait().value_or(rejected("no answer"));
  }
  void save_plain_credentials(const std::string& plain) { save_plain_credentials(profile.places(), plain); }
  // Protects under the given places' key but always writes into this profile's folder, so a test
  // can plant another user's file where the command reads.
  void save_plain_credentials(const tarnwick::platform::Places& places, const std::string& plain) {
    fs::create_directories(profile.tarnwick_dir());
    tarnwick::test::write_file(
        profile.tarnwick_dir() / "credentials.bin",
        tarnwick::platform::dpapi_protect(places, tarnwick::profile::kProductName, plain).value());
  }
  tarnwick::test::TestApp app;
};

TEST_F(ApiCommands, ResultsReachThePageInTheirPageForm) {
  // The replies show the reshaping: plans turns amount 5 into 5.0 and adds a null promo_amount,
  // and config adds a null reused. change_password returns its message, an empty message stays
  // empty, and a null message or non-object data becomes "ok".
  struct Case {
    std::string name;
    json args;
    std::string reply;
    Answer answer;
  } cases[] = {
      {"api_login",
       {{"email", " a@b "}, {"password", "p w"}},
       ok(R"({"token":"t1","user":)" + kUser + "}"),
       resolved(kUserPage)},
      {"api_register",
       {{"name", "n"}, {"email", "e"}, {"password", "one"}, {"confirm", "two"}},
       ok(R"({"message":"Vérifiez vos e-mails","sent":true})"),
       resolved(R"({"message":"Vérifiez vos e-mails","sent":true})")},
      {"api_me", json::object(), ok(R"({"user":)" + kUser + "}"), resolved(kUserPage)},
      {"api_plans", json::object(),
       ok(R"({"currency":"EUR","monthly":{"amount":5},"yearly":{"amount":49.9,"promo_amount":39.9},"promo":{"code":"P","percent":20},"capacity_full":false})"),
       resolved(
           R"({"currency":"EUR","monthly":{"amount":5.0,"promo_amount":null},"yearly":{"amount":49.9,"promo_amount":39.9},"promo":{"code":"P","percent":20},"capacity_full":false})")},
      {"api_config", json::object(), ok(R"({"config":"[Interface]\nA = 1\n","filename":"tw.conf"})"),
       resolved(R"({"config":"[Interface]\nA = 1\n","filename":"tw.conf","reused":null})")},
      {"api_config_generate", json::object(), ok(R"({"config":"c","filename":"f","reused":true})"),
       resolved(R"({"config":"c","filename":"f","reused":true})")},
      {"api_checkout",
       {{"plan", ""}},
       ok(R"({"url":"https://pay/x","plan":""})"),
       resolved(R"({"url":"https://pay/x","plan":""})")},
      {"api_cancel_subscription", json::object(), ok(R"({"user":)" + kUser + "}"),
       resolved(R"({"user":)" + kUserPage + R"(,"ends_on":null})")},
      {"api_change_password",
       {{"current", "a"}, {"new", "b"}},
       ok(R"({"message":"Mot de passe \"changé\""})"),
       resolved(R"("Mot de passe \"changé\"")")},
      {"api_change_password", {{"current", "a"}, {"new", "b"}}, ok(R"({"message":""})"), resolved(R"("")")},
      {"api_change_password",
       {{"current", "a"}, {"new", "b"}},
       ok(R"({"message":null})"),
       resolved(R"("ok")")},
      {"api_change_password", {{"current", "a"}, {"new", "b"}}, ok(R"(["x"])"), resolved(R"("ok")")},
      {"api_delete_account", {{"password", "p"}, {"confirm", "p"}}, ok("{}"), resolved("null")},
      {"api_logout", json::object(), ok("{}"), resolved("null")},
  };
  for (const auto& c : cases) {
    // Each case sets its reply before its call, so exactly one request is recorded per case, in
    // case order.
    server.answer(200, c.reply);
    EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.reply;
  }
  // The arguments went out as the page gave them.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // Spaces inside values go out as typed.
  EXPECT_EQ(requests[0].body, R"({"email":" a@b ","password":"p w"})");
  // Keys come out in alphabetical order whatever order the page used.
  EXPECT_EQ(requests[1].body, R"({"confirm":"two","email":"e","name":"n","password":"one"})");
  EXPECT_EQ(requests[4].action, "config");
  EXPECT_EQ(requests[5].action, "config/generate") << "the two names reach their own operations";
  EXPECT_EQ(requests[6].body, R"({"plan":""})");
  // The new password is sent both as new_password and as confirm_password.
  EXPECT_EQ(requests[8].body, R"({"confirm_password":"b","current_password":"a","new_password":"b"})");
}

TEST_F(ApiCommands, FailuresReachThePageUnchanged) {
  server.answer(200, kRefused);
  const char* const names[] = {
      "api_me", "api_plans", "api_config", "api_config_generate", "api_cancel_subscription", "api_logout"};
  // Each command is rejected with the server's own message.
  for (const char* name : names) EXPECT_EQ(call(name), rejected("Refusé par le serveur")) << name;
  EXPECT_EQ(server.requests().size(), std::size(names)) << "api_config never falls back to generating";

  server.answer(404, "<html>");
  // A non-JSON body is a parse error whose text names the status; success with null data is
  // rejected on its own.
  EXPECT_EQ(call("api_me"), rejected("réponse invalide (404 Not Found) : expected value at line 1 column 1"));
  server.answer(200, R"({"ok":true,"data":null})");
  EXPECT_EQ(call("api_logout"), rejected("réponse vide"));
}

TEST_F(ApiCommands, ArgumentErrorsComeBeforeAnyRequest) {
  struct Case {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"api_login",
       {{"email", "a@b"}},
       "invalid args `password` for command `api_login`: command api_login missing required key password"},
      {"api_delete_account",
       {{"password", "p"}},
       "invalid args `confirm` for command `api_delete_account`: command api_delete_account missing required "
       "key confirm"},
      {"api_checkout",
       {{"plan", 5}},
       "invalid args `plan` for command `api_checkout`: expected a string, got number 5"},
      {"api_register",
       {{"name", nullptr}, {"email", "e"}, {"password", "p"}, {"confirm", "p"}},
       "invalid args `name` for command `api_register`: expected a string, got null"},
      {"api_change_password",
       {{"new", "b"}, {"current", json::array()}},
       "invalid args `current` for command `api_change_password`: expected a string, got an array"},
  };
  // The server would accept, yet no request is made: a missing key, a wrong type or a null is
  // rejected first.
  server.answer(200, ok("{}"));
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), rejected(c.error)) << c.name;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiCommands, SignInStoresTheTokenAndSignOutRemovesIt) {
  server.answer(200, ok(R"({"message":"m","sent":false})"));
  ASSERT_TRUE(call("api_register", {{"name", "n"}, {"email", "e"}, {"password", "p"}, {"confirm", "p"}}).ok);
  EXPECT_FALSE(fs::exists(profile.token_file())) << "registering signs nobody in";

  server.answer(200, ok(R"({"token":"session-1","user":)" + kUser + "}"));
  ASSERT_TRUE(call("api_login", {{"email", "e"}, {"password", "p"}}).ok);
  // Logging in stores the token the reply carried.
  EXPECT_EQ(api::load_auth_token(profile.places()), "session-1");

  server.answer(200, ok("{}"));
  ASSERT_TRUE(call("api_delete_account", {{"password", "p"}, {"confirm", "p"}}).ok);
  EXPECT_TRUE(fs::exists(profile.token_file())) << "deleting the account keeps the token";

  server.answer(200, kRefused);
  EXPECT_EQ(call("api_logout"), rejected("Refusé par le serveur"));
  EXPECT_TRUE(fs::exists(profile.token_file())) << "a refused sign-out keeps the token";
  server.answer(200, ok("{}"));
  EXPECT_EQ(call("api_logout"), resolved("null"));
  EXPECT_FALSE(fs::exists(profile.token_file()));
  // The accepted logout still carried the stored token, so the file goes only after the server
  // agreed.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer session-1");
}

TEST_F(ApiCommands, UnreachableApiIsNetworkErrorAndTheTokenStays) {
  tarnwick::test::TestApp offline;
  // A port bound here and never listened on: every connection to it is refused.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system pick a free loopback port; getsockname reads back which one.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // Only the offline app's client points at the refused port; the fixture's server gets no
  // request.
  offline.app.state().manage(api::ApiClientTestAccess::make(
      profile.places(), "https://127.0.0.1:" + std::to_string(port) + "/api/v1/index.php", pki.ca_pem));
  ASSERT_TRUE(api::save_auth_token(profile.places(), "session-2"));
  // Each command fails with the same network text, and the token survives even the logout.
  for (const char* name : {"api_logout", "api_me", "api_plans"}) {
    auto made = offline.invoke(tarnwick::commands::invoke_handler, name);
    EXPECT_EQ(made.wait(), rejected("NETWORK_ERROR")) << name;
  }
  EXPECT_EQ(api::load_auth_token(profile.places()), "session-2");
  ::close(bound);
}

TEST_F(ApiCommands, AutoLoginSignsInWithTheSavedCredentials) {
  struct Case {
    const char* name;
    std::optional<std::string> plain;  // none: no file
    Answer answer;
    std::string body;  // the sign-in sent, or "" for none
  } cases[] = {
      {"no file", std::nullopt, rejected("lecture credentials : No such file or directory (os error 2)"), ""},
      {"email a number", R"({"email":1,"password":"p"})", rejected("email manquant"), ""},
      {"an array", R"(["a","p"])", rejected("email manquant"), ""},
      {"no password", R"({"email":"a"})", rejected("mot de passe manquant"), ""},
      {"not JSON", "{", rejected("credentials : EOF while parsing an object at line 1 column 1"), ""},
      {"empty texts", R"({"email":"","password":""})", resolved(kUserPage), R"({"email":"","password":""})"},
      {"more members", R"({"remember":true,"password":"p w","email":"a@b"})", resolved(kUserPage),
       R"({"email":"a@b","password":"p w"})"},
  };
  // A missing or non-string email or password, a missing file or text that is not JSON is rejected
  // before any request; a valid file sends only email and password, in key order.
  server.answer(200, ok(R"({"token":"t","user":)" + kUser + "}"));
  // Counts the requests expected so far, so a case without a body must add none.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Each case starts with no credentials file.
    fs::remove(profile.tarnwick_dir() / "credentials.bin");
    if (c.plain) save_plain_credentials(*c.plain);
    EXPECT_EQ(call("auto_login"), c.answer) << c.name;
    const auto requests = server.requests();
    if (!c.body.empty()) {
      ASSERT_EQ(requests.size(), ++sent) << c.name;
      EXPECT_EQ(requests.back().action, "auth/login") << c.name;
      EXPECT_EQ(requests.back().body, c.body) << c.name;
    }
    EXPECT_EQ(requests.size(), sent) << c.name;
  }
  // A file of another user, and a refused sign-in that leaves the file as it was.
  save_plain_credentials(profile.places_with_data(profile.root() / "other"),
                         R"({"email":"a","password":"p"})");
  EXPECT_EQ(call("auto_login"), rejected("échec déchiffrement DPAPI"));
  save_plain_credentials(R"({"email":"a","password":"p"})");
  server.answer(200, kRefused);
  EXPECT_EQ(call("auto_login"), rejected("Refusé par le serveur"));
  // The refused sign-in left the credentials readable exactly as saved.
  EXPECT_EQ(tarnwick::commands::credentials_get(profile.places()), R"({"email":"a","password":"p"})");
}

// The page's start with a session-token file that holds no token of ours: the account is asked
// for without a token, the server wants a sign-in, and the saved credentials sign the user in.
TEST_F(ApiCommands, AStoredFileThatIsNoTokenGivesWayToTheSavedCredentials) {
  // Three token files that cannot be loaded: another key's blob, a blob cut short by ten bytes,
  // and clear text over 4096 bytes.
  const std::string own_blob =
      tarnwick::platform::dpapi_protect(profile.places(), tarnwick::profile::kProductName, "my-session")
          .value();
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"another user's token", profile.blob_of_another_user("their-session")},
      {"a half-written token", own_blob.substr(0, own_blob.size() - 10)},
      {"text far longer than a token", std::string(6000, 'x')},
  };
  save_plain_credentials(R"({"email":"a@b","password":"p"})");
  std::size_t sent = 0;
  for (const auto& c : cases) {
    tarnwick::test::write_file(profile.token_file(), c.content);
    server.answer(200, R"({"ok":false,"error":{"code":"AUTH","message":"Authentification requise"}})");
    EXPECT_EQ(call("api_me"), rejected("Authentification requise")) << c.name;
    server.answer(200, ok(R"({"token":"session-new","user":)" + kUser + "}"));
    EXPECT_EQ(call("auto_login"), resolved(kUserPage)) << c.name;
    const auto requests = server.requests();
    // Two requests per case, api_me and the login, neither carrying a token.
    ASSERT_EQ(requests.size(), sent += 2) << c.name;
    EXPECT_FALSE(requests[sent - 2].has("authorization")) << c.name;
    EXPECT_FALSE(requests[sent - 1].has("authorization")) << c.name;
    EXPECT_EQ(requests[sent - 1].action, "auth/login") << c.name;
    // The new session's token replaces the file that held none.
    EXPECT_EQ(api::load_auth_token(profile.places()), "session-new") << c.name;
  }
}

TEST(ApiCommandsWithoutClient, AreRefusedWithTheStateError) {
  tarnwick::test::TestApp bare;
  // With no client in the state, the command fails naming that state even though the password
  // argument is also missing.
  auto made = bare.invoke(tarnwick::commands::invoke_handler, "api_login", {{"email", "e"}});
  EXPECT_EQ(made.wait(), rejected("state not managed for field `api` on command `api_login`"))
      << "the client is looked up before the arguments";
}

}  // namespace
