/*
 * Drives each ApiClient operation against the recording server that ApiTest provides. A case
 * queues an answer with server.answer, calls the client, and then reads what server.requests
 * recorded. The checks cover how requests are built (route, method, JSON body, content type). They
 * also cover how login, logout and account deletion touch the stored token, and how each operation
 * picks its result out of the reply envelope. The last test shows run_async handing a result to an
 * asio completion token.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "client/api/async.hpp"
#include "client/api/token_store.hpp"
#include "lib/json/record.hpp"
#include "tests/client/api/support.hpp"

namespace fs = std::filesystem;
namespace api = tarnwick::api;
namespace json = tarnwick::json;
using tarnwick::test::ApiTest;

namespace {

// Carries only the required keys; the optional ones come back as null when the record is written
// out.
const std::string kUser =
    R"({"id":5,"name":"N","email":"E","email_verified":false,"subscription":"cancelled","has_vpn_access":false,"has_config":true})";
const std::string kWg = R"({"config":"[Interface]\nAddress = 10.0.0.2/32\n","filename":"tw.conf"})";

// Wraps a payload in the success envelope that the client unpacks.
std::string ok(const std::string& data) { return R"({"ok":true,"data":)" + data + "}"; }
// A refusal whose message the client must pass through unchanged.
const std::string kRefused = R"({"ok":false,"error":{"code":"X","message":"Refusé par le serveur"}})";

class Operations : public ::testing::Test, public ApiTest {
 protected:
  // Returns the single recorded request, or an empty Recorded after flagging any count other than
  // one.
  tarnwick::test::Recorded only_request() {
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? tarnwick::test::Recorded{} : requests.back();
  }
};

// Route, method and body as sent: keys in byte order, arguments unchanged, `{}` without arguments.
TEST_F(Operations, RoutesMethodsAndBodies) {
  struct Case {
    std::function<bool(const api::ApiClient&)> call;
    std::string reply, method, action, body;
  } cases[] = {
      {[](auto& c) { return c.login(" Zoé@Example.org ", "p\"w d").has_value(); },
       ok(R"({"token":"t","user":)" + kUser + "}"), "POST", "auth/login",
       R"({"email":" Zoé@Example.org ","password":"p\"w d"})"},
      {[](auto& c) { return c.register_account("n", "e", "one", "two").has_value(); },
       ok(R"({"message":"m","sent":true})"), "POST", "auth/register",
       R"({"confirm":"two","email":"e","name":"n","password":"one"})"},
      {[](auto& c) { return c.logout().has_value(); }, ok("{}"), "POST", "auth/logout", "{}"},
      {[](auto& c) { return c.me().has_value(); }, ok(R"({"user":)" + kUser + "}"), "GET", "me", ""},
      {[](auto& c) { return c.plans().has_value(); },
       ok(R"({"currency":"EUR","monthly":{"amount":5},"yearly":{"amount":50},"capacity_full":false})"), "GET",
       "plans", ""},
      {[](auto& c) { return c.config().has_value(); }, ok(kWg), "GET", "config", ""},
      {[](auto& c) { return c.config_generate().has_value(); }, ok(kWg), "POST", "config/generate", "{}"},
      {[](auto& c) { return c.checkout("yearly").has_value(); }, ok(R"({"url":"u","plan":"yearly"})"), "POST",
       "subscribe/checkout", R"({"plan":"yearly"})"},
      {[](auto& c) { return c.checkout("a\xFF\xE0\x80z\x01").has_value(); }, ok(R"({"url":"u","plan":"a"})"),
       "POST", "subscribe/checkout", "{\"plan\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\\u0001\"}"},
      {[](auto& c) { return c.cancel_subscription().has_value(); }, ok(R"({"user":)" + kUser + "}"), "POST",
       "subscription/cancel", "{}"},
      {[](auto& c) { return c.change_password("old", "new\n").has_value(); }, ok("null"), "POST",
       "account/password", R"({"confirm_password":"new\n","current_password":"old","new_password":"new\n"})"},
      {[](auto& c) { return c.delete_account("", "x").has_value(); }, ok("null"), "POST", "account/delete",
       R"({"confirm":"x","password":""})"},
  };
  // The server keeps every request, so the count grows by one per case, and the newest request is
  // the one just sent.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    server.answer(200, c.reply);
    (void)c.call(client);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen) << c.action;
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method) << c.action;
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.body, c.body) << c.action;
    // Only POST carries the JSON content type; GET sends neither a body nor a content type.
    EXPECT_EQ(r.header("content-type"), c.method == "POST" ? "application/json" : "") << c.action;
  }
}

TEST_F(Operations, LoginStoresTheTokenAndReturnsTheUser) {
  server.answer(200, ok(R"({"token":"session-1","user":)" + kUser + "}"));
  // Login saves the returned token, and the following me() carries it as a Bearer header.
  auto user = client.login("e", "p");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, 5);
  EXPECT_EQ(api::load_auth_token(profile.places()).value(), "session-1");
  server.answer(200, ok(R"({"user":)" + kUser + "}"));
  ASSERT_TRUE(client.me());
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer session-1");
}

TEST_F(Operations, LoginWhoseTokenCannotBeSavedFails) {
  // A folder where the token file belongs makes the save fail, and that failure turns the server's
  // success into an error.
  fs::create_directories(profile.token_file() / "blocked");
  server.answer(200, ok(R"({"token":"session-1","user":)" + kUser + "}"));
  EXPECT_EQ(client.login("e", "p").error(), "stockage du jeton impossible : Is a directory");
  // A refused login reports the server's message and never reaches the save.
  server.answer(200, kRefused);
  EXPECT_EQ(client.login("e", "p").error(), "Refusé par le serveur");
}

TEST_F(Operations, LogoutDeletesTheTokenOnlyOnceAccepted) {
  // Any non-null payload counts as accepted, even [1] or false; a refusal, a missing or null
  // payload, or unreadable text keep the file.
  struct Case {
    std::string reply, result;
    bool file_stays;
  } cases[] = {
      {kRefused, "Refusé par le serveur", true},
      {R"({"ok":true})", "réponse vide", true},
      {ok("null"), "réponse vide", true},
      {"garbage", "réponse invalide (200 OK) : expected value at line 1 column 1", true},
      {ok("[1]"), "", false},
      {ok("false"), "", false},
  };
  for (const auto& c : cases) {
    // The token is saved afresh each round, because an accepted logout removes it.
    ASSERT_TRUE(api::save_auth_token(profile.places(), "t"));
    server.answer(200, c.reply);
    auto result = client.logout();
    EXPECT_EQ(result ? "" : result.error(), c.result) << c.reply;
    EXPECT_EQ(fs::exists(profile.token_file()), c.file_stays) << c.reply;
  }
  // Accepted while no token is stored: still a success.
  server.answer(200, ok("{}"));
  EXPECT_TRUE(client.logout());
}

TEST_F(Operations, ChangePasswordPicksTheMessage) {
  // A string message is returned as it is, even when empty; any other non-null payload gives "ok";
  // null or missing data gives the empty-reply error.
  struct Case {
    std::string reply, result;
  } cases[] = {
      {ok(R"({"message":"Mot de passe modifié"})"), "Mot de passe modifié"},
      {ok(R"({"message":""})"), ""},
      {ok(R"({"message":5})"), "ok"},
      {ok(R"({"other":"x"})"), "ok"},
      {ok(R"("message")"), "ok"},
      {ok(R"(["message"])"), "ok"},
      {ok("null"), "!réponse vide"},
      {R"({"ok":true})", "!réponse vide"},
      {kRefused, "!Refusé par le serveur"},
  };
  for (const auto& c : cases) {
    server.answer(200, c.reply);
    auto result = client.change_password("a", "b");
    // Errors get a "!" prefix so they cannot be mistaken for a message.
    EXPECT_EQ(result ? *result : "!" + result.error(), c.result) << c.reply;
  }
}

TEST_F(Operations, DeleteAccountIgnoresThePayload) {
  // Unlike logout, a missing or null payload succeeds here; only the envelope's ok and a parse
  // failure decide the result.
  struct Case {
    std::string reply, result;
  } cases[] = {
      {R"({"ok":true})", ""},
      {ok("null"), ""},
      {ok(R"({"deleted":true})"), ""},
      {ok("[1,[2]]"), ""},
      {ok("[1,"), "réponse invalide (200 OK) : expected value at line 1 column 22"},
      {kRefused, "Refusé par le serveur"},
      {R"({"ok":false})", "erreur inconnue"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(api::save_auth_token(profile.places(), "t"));
    server.answer(200, c.reply);
    auto result = client.delete_account("p", "p");
    EXPECT_EQ(result ? "" : result.error(), c.result) << c.reply;
    EXPECT_TRUE(fs::exists(profile.token_file()));  // deleting the account does not sign out
  }
}

TEST_F(Operations, RecordsComeBackWhole) {
  // The extra key x is dropped and the absent user fields are written as null, so the result is
  // the record in its own form, not the server's text.
  server.answer(200, ok(R"({"user":)" + kUser + R"(,"ends_on":"2025-02-01","x":1})"));
  auto cancel = client.cancel_subscription();
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_EQ(
      json::write(*cancel),
      R"({"user":{"id":5,"name":"N","email":"E","email_verified":false,"subscription":"cancelled","subscription_end":null,"billing_provider":null,"has_vpn_access":false,"has_config":true,"wg_ip":null,"created_at":null},"ends_on":"2025-02-01"})");
  server.answer(200, ok(kWg));
  // The \n escapes in the JSON string arrive as real newlines in the config text.
  EXPECT_EQ(client.config().value().config, "[Interface]\nAddress = 10.0.0.2/32\n");
}

TEST_F(Operations, RunAsyncDeliversTheResultThroughAnyCompletionToken) {
  asio::thread_pool pool(2);
  server.answer(200, ok(R"({"user":)" + kUser + "}"));
  auto future = api::run_async(
      pool.get_executor(), [this] { return client.me(); }, asio::use_future);
  auto user = future.get();
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->name, "N");
  // join waits for the pool's threads to finish before the pool is destroyed at the end of the
  // scope.
  pool.join();
}

}  // namespace
