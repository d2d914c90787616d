/*
 * Exercises how the API's record types are read from JSON and written back with json::read and
 * json::write. outcome turns each read into either "ok " plus the record written out again, or the
 * reader's error text. One string therefore shows both the parse and the serialised form. The
 * cases fix which keys are required, which optional ones are written as null, the exact number
 * types accepted, the positional array form, and the error wording with line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/api/records.hpp"

namespace api = tarnwick::api;
namespace json = tarnwick::json;

namespace {

// Holds every User key in the order the writer emits them, so reading it and writing it back
// yields the same text.
const std::string kUser =
    R"({"id":42,"name":"Zoé","email":"z@example.org","email_verified":true,"subscription":"active",)"
    R"("subscription_end":"2025-01-31","billing_provider":"stripe","has_vpn_access":true,)"
    R"("has_config":false,"wg_ip":"10.8.0.2","created_at":"2024-01-01 10:00:00"})";

// Only the required keys; every optional one is absent.
const std::string kMinimalUser =
    R"({"id":1,"name":"","email":"","email_verified":false,"subscription":"trial","has_vpn_access":false,"has_config":true})";

// The written form is compared instead of single fields, so dropped, added or reordered keys all
// show up.
template <class T>
std::string outcome(const std::string& text) {
  auto r = json::read<T>(text);
  return r ? "ok " + json::write(*r) : r.error();
}

TEST(Records, UserRoundTripsToThePageFormWithEveryKey) {
  EXPECT_EQ(outcome<api::User>(kUser), "ok " + kUser);
  // Each missing optional key is written back as null, in its declared place.
  EXPECT_EQ(outcome<api::User>(kMinimalUser),
            R"(ok {"id":1,"name":"","email":"","email_verified":false,"subscription":"trial",)"
            R"("subscription_end":null,"billing_provider":null,"has_vpn_access":false,)"
            R"("has_config":true,"wg_ip":null,"created_at":null})");
  // The positional form, in declaration order, reaches the page as an object.
  EXPECT_EQ(
      outcome<api::User>(
          R"([42,"Zoé","z@example.org",true,"active","2025-01-31","stripe",true,false,"10.8.0.2","2024-01-01 10:00:00"])"),
      "ok " + kUser);
}

// Replaces only the first occurrence, and the searched text must exist in kMinimalUser, since a
// find result of npos makes replace throw out_of_range.
std::string user_with(const std::string& replace, const std::string& with) {
  std::string text = kMinimalUser;
  text.replace(text.find(replace), replace.size(), with);
  return text;
}

TEST(Records, UserFieldRules) {
  // An empty result only requires the read to succeed. id takes integers alone, and
  // 9223372036854775808, which is 2^63, overflows i64. Key names are case-sensitive, duplicates
  // are refused and unknown keys are ignored however deep they are. The array form must have
  // exactly 11 elements.
  struct Case {
    std::string text, result;
  } cases[] = {
      {user_with(R"("id":1)", R"("id":12.0)"),
       "invalid type: floating point `12.0`, expected i64 at line 1 column 10"},
      {user_with(R"("id":1)", R"("id":1e1)"),
       "invalid type: floating point `1e1`, expected i64 at line 1 column 9"},
      {user_with(R"("id":1)", R"("id":"1")"), "invalid type: string \"1\", expected i64 at line 1 column 9"},
      {user_with(R"("id":1)", R"("id":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {user_with(R"("subscription":"trial")", R"("subscription":"trial","subscription_end":null)"), ""},
      {user_with(R"("subscription":"trial")", R"("subscription":"trial","subscription_end":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 95"},
      {user_with(R"("email":"")", R"("Email":"x")"), "missing field `email` at line 1 column 117"},
      {user_with(R"("name":"","email":"",)", ""), "missing field `name` at line 1 column 95"},
      {user_with(R"("id":1)", R"("id":1,"id":1)"), "duplicate field `id` at line 1 column 12"},
      {user_with(R"("has_config":true)", R"("has_config":true,"extra":{"deep":[1,{"x":null}]})"), ""},
      {"[1,\"\",\"\",false,\"trial\",null,null,false,true,null]",
       "invalid length 10, expected struct User with 11 elements at line 1 column 49"},
      {"[1,\"\",\"\",false,\"trial\",null,null,false,true,null,null,null]",
       "trailing characters at line 1 column 55"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome<api::User>(c.text);
    // Cases that only need to parse are checked by their prefix, since their written text is not
    // the point.
    if (c.result.empty()) {
      EXPECT_TRUE(got.starts_with("ok ")) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.text;
    }
  }
  // Both ends of the i64 range are accepted exactly.
  EXPECT_EQ(json::read<api::User>(user_with(R"("id":1)", R"("id":-9223372036854775808)"))->id, INT64_MIN);
  EXPECT_EQ(json::read<api::User>(user_with(R"("id":1)", R"("id":9223372036854775807)"))->id, INT64_MAX);
}

// Whole-number amounts read into f64 come back as 10.0. An amount given as an array is read by
// position. A promo percent must be an integer. Absent promo parts are written as null. 1e400
// exceeds the f64 range and is refused.
TEST(Records, PlansRules) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {R"({"currency":"EUR","monthly":{"amount":10},"yearly":{"amount":99.9,"promo_amount":79.92},"capacity_full":false})",
       R"(ok {"currency":"EUR","monthly":{"amount":10.0,"promo_amount":null},"yearly":{"amount":99.9,"promo_amount":79.92},"promo":null,"capacity_full":false})"},
      {R"({"currency":"EUR","monthly":[0,null],"yearly":{"amount":1,"x":1},"promo":{"code":"NOEL","percent":20},"capacity_full":true})",
       R"(ok {"currency":"EUR","monthly":{"amount":0.0,"promo_amount":null},"yearly":{"amount":1.0,"promo_amount":null},"promo":{"code":"NOEL","percent":20},"capacity_full":true})"},
      {R"({"currency":"EUR","monthly":{"amount":"9.99"},"yearly":{"amount":1},"capacity_full":false})",
       "invalid type: string \"9.99\", expected f64 at line 1 column 44"},
      {R"({"currency":"EUR","monthly":{"amount":1},"yearly":{"amount":1},"promo":{"code":"A","percent":2.5},"capacity_full":false})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 96"},
      {R"({"currency":"EUR","monthly":{"amount":1},"yearly":{"amount":1},"promo":[],"capacity_full":false})",
       "invalid length 0, expected struct Promo with 2 elements at line 1 column 73"},
      {R"({"currency":"EUR","monthly":{"amount":1},"yearly":{"amount":1},"promo":{},"capacity_full":false})",
       "missing field `code` at line 1 column 73"},
      {R"({"currency":"EUR","monthly":{"amount":1},"yearly":{"amount":1},"capacity_full":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 80"},
      {R"({"currency":"EUR","monthly":{"amount":1},"yearly":{"amount":1},"capacity_full":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 85"},
      {R"({"currency":"EUR","monthly":{"amount":1e400},"yearly":{"amount":1},"capacity_full":true})",
       "number out of range at line 1 column 43"},
  };
  // Every case compares the full outcome, so success cases also pin down the written form.
  for (const auto& c : cases) EXPECT_EQ(outcome<api::PlansData>(c.text), c.result) << c.text;
}

// The register reply needs both keys and a real boolean for sent; a null user inside LoginData is
// refused, and an empty array is too short for MeData.
TEST(Records, SmallPayloads) {
  struct Case {
    std::string text, result;
  } reg[] = {
      {R"({"message":"Vérifiez vos e-mails","sent":true})",
       R"(ok {"message":"Vérifiez vos e-mails","sent":true})"},
      {R"({"message":"","sent":0})", "invalid type: integer `0`, expected a boolean at line 1 column 22"},
      {R"({"sent":false})", "missing field `message` at line 1 column 14"},
  };
  for (const auto& c : reg) EXPECT_EQ(outcome<api::RegisterData>(c.text), c.result) << c.text;

  EXPECT_EQ(
      outcome<api::WgConfig>(R"({"config":"[Interface]\r\nPrivateKey = a\/b=\n\t","filename":"t.conf"})"),
      R"(ok {"config":"[Interface]\r\nPrivateKey = a/b=\n\t","filename":"t.conf","reused":null})");
  // An escaped NUL survives inside the string, so the expected value is built with an explicit
  // length of 6 rather than stopping at the NUL.
  EXPECT_EQ(json::read<api::WgConfig>(R"({"config":"  x\u0000y ","filename":"","reused":false})")->config,
            std::string("  x\0y ", 6));
  // The positional form also fills the optional reused field.
  EXPECT_EQ(outcome<api::WgConfig>(R"(["c","f",true])"), R"(ok {"config":"c","filename":"f","reused":true})");
  EXPECT_EQ(outcome<api::CheckoutData>(R"({"url":"https://pay.example/s?a=1&b=\"2\"","plan":"yearly"})"),
            R"(ok {"url":"https://pay.example/s?a=1&b=\"2\"","plan":"yearly"})");
  // CancelData writes ends_on as null when the payload leaves it out.
  EXPECT_EQ(outcome<api::CancelData>(R"({"user":)" + kUser + "}"),
            "ok {\"user\":" + kUser + ",\"ends_on\":null}");
  EXPECT_EQ(outcome<api::LoginData>(R"({"token":"t","user":null})"),
            "invalid type: null, expected struct User at line 1 column 24");
  EXPECT_EQ(outcome<api::MeData>("[]"),
            "invalid length 0, expected struct MeData with 1 element at line 1 column 2");
}

}  // namespace
