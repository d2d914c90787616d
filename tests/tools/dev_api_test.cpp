// The development API answers as the provider's servers do: the account record the page reads
// (an end date it can format, the tunnel address from the start), the subscription states the
// page acts on, and an update manifest that offers nothing until a test publishes one.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "lib/updater/manifest.hpp"
#include "tools/dev-api/routes.hpp"

namespace tarnwick::dev_api {
namespace {

using nlohmann::json;

class DevApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(store_.create("Démo", "demo@tarnwick.test", "mot-de-passe", "active"));
  }

  json call(const std::string& method, const std::string& action, const std::string& body = "") {
    const ApiReply reply = routes_.handle({method, action, body, token_.empty() ? "" : "Bearer " + token_});
    return json::parse(reply.body);
  }

  json sign_in() {
    const json reply =
        call("POST", "auth/login", R"({"email":"demo@tarnwick.test","password":"mot-de-passe"})");
    token_ = reply["data"]["token"].get<std::string>();
    return reply["data"]["user"];
  }

  Store store_{"10.66.0"};
  WireguardPeers peers_{""};
  Routes routes_{store_, peers_,
                 ServerSettings{"tarnwick.test", "key", "10.77.0.2:51820", "10.66.0.0/24", "0.2.44"}};
  std::string token_;
};

bool is_date(const json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})"));
}

TEST_F(DevApi, AnActionIsMatchedThenItsMethodThenTheSession) {
  const struct {
    const char* method;
    const char* action;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "nope", "", 404, "NOT_FOUND"},
      {"POST", "", "", 404, "NOT_FOUND"},
      {"POST", "me/", "", 404, "NOT_FOUND"},
      {"GET", "auth/login", "", 405, "METHOD_NOT_ALLOWED"},
      {"POST", "config", "{}", 405, "METHOD_NOT_ALLOWED"},
      {"GET", "config/generate", "", 405, "METHOD_NOT_ALLOWED"},
      {"GET", "me", "", 401, "AUTH_REQUIRED"},
      {"POST", "auth/logout", "", 401, "AUTH_REQUIRED"},
      {"POST", "config/generate", "{}", 401, "AUTH_REQUIRED"},
      // The routes that hand the token to the store read their body first.
      {"POST", "subscribe/checkout", "[]", 400, "BAD_REQUEST"},
      {"POST", "account/delete", "{}", 400, "BAD_REQUEST"},
      {"POST", "subscription/cancel", "", 401, "AUTH_REQUIRED"},
      {"GET", "plans", "", 200, ""},
  };
  for (const auto& c : cases) {
    const ApiReply reply = routes_.handle({c.method, c.action, c.body, ""});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.action;
    EXPECT_EQ(reply.code, c.code) << c.method << " " << c.action;
  }
}

TEST_F(DevApi, TheAccountCarriesItsEndDateAndTunnelAddressBeforeAndAfterItsConfiguration) {
  const json signed_in = sign_in();
  EXPECT_TRUE(is_date(signed_in["subscription_end"])) << signed_in;
  EXPECT_EQ(signed_in["wg_ip"], "10.66.0.2");
  EXPECT_EQ(signed_in["has_config"], false);

  const json generated = call("POST", "config/generate", "{}");
  ASSERT_EQ(generated["ok"], true) << generated;
  EXPECT_NE(generated["data"]["config"].get<std::string>().find("Address = 10.66.0.2/32"), std::string::npos);
  const json me = call("GET", "me")["data"]["user"];
  EXPECT_EQ(me["wg_ip"], "10.66.0.2");
  EXPECT_EQ(me["has_config"], true);
  EXPECT_EQ(call("GET", "config")["data"]["reused"], true);
}

TEST_F(DevApi, ACancelledSubscriptionIsNamedAsThePageKnowsItAndEndsOnADate) {
  sign_in();
  const json cancelled = call("POST", "subscription/cancel", "{}");
  ASSERT_EQ(cancelled["ok"], true) << cancelled;
  EXPECT_EQ(cancelled["data"]["user"]["subscription"], "cancelled");
  EXPECT_TRUE(is_date(cancelled["data"]["ends_on"])) << cancelled;
}

TEST_F(DevApi, APaidCheckoutGivesANewAccountItsEndDateAndAddress) {
  ASSERT_TRUE(store_.create("Nouveau", "new@tarnwick.test", "mot-de-passe", "none"));
  token_ = call("POST", "auth/login",
                R"({"email":"new@tarnwick.test","password":"mot-de-passe"})")["data"]["token"];
  EXPECT_TRUE(call("GET", "me")["data"]["user"]["wg_ip"].is_null());
  const std::string url = call("POST", "subscribe/checkout", R"({"plan":"yearly"})")["data"]["url"];
  ASSERT_EQ(routes_.checkout_page(url.substr(url.find("ref=") + 4), true).status, 200);
  const json paid = call("GET", "me")["data"]["user"];
  EXPECT_EQ(paid["subscription"], "active");
  EXPECT_TRUE(is_date(paid["subscription_end"])) << paid;
  EXPECT_EQ(paid["wg_ip"], "10.66.0.3");
}

TEST_F(DevApi, TheUpdateManifestOffersTheRunningReleaseUntilOneIsPublished) {
  const ApiReply standing = routes_.update_manifest(std::nullopt);
  ASSERT_EQ(standing.status, 200);
  const auto manifest = updater::read_manifest(standing.body);
  ASSERT_TRUE(manifest) << manifest.error() << standing.body;
  EXPECT_EQ(manifest->version, "0.2.44");
  EXPECT_TRUE(manifest->platforms.empty());

  const std::string published = R"({"version":"1.0.0","platforms":{}})";
  EXPECT_EQ(routes_.update_manifest(published).body, published);
}

}  // namespace
}  // namespace tarnwick::dev_api
