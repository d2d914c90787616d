/*
 * Tests the JSON reader behind json::read on record types described by json::Record
 * specializations. Each specialization gives a name used in fault messages and a tuple of field
 * bindings. The tuple's order decides which missing field is reported first and is also the
 * element order of the positional array form. Setting lenient turns a record into one that takes
 * only the members it can use. Faults come back as strings that name the problem and the line and
 * column where reading stopped, and the tests pin these texts exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record.hpp"

namespace json = tarnwick::json;

namespace {

// Nested record. Both fields are required, since {} is refused with "missing field `code`".
struct Inner {
  std::string code;
  std::int64_t percent = 0;
};

// std::optional members may be null or absent, as note and inner are in
// LimitsOfIntegersAndNumbers. id and name are required.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  double amount = 0;
  std::optional<Inner> inner;
};

// What a file the user may have edited holds.
struct Edited {
  // Under the lenient record, each optional stays empty when its member is missing, null or of
  // another kind.
  std::optional<std::string> text;
  std::optional<bool> flag;
};

}  // namespace

template <>
struct json::Record<Inner> {
  // Appears in messages such as "expected struct Inner".
  static constexpr std::string_view name = "Inner";
  // Declaration order gives the positional form ["c",3].
  static constexpr auto fields =
      std::tuple{json::field("code", &Inner::code), json::field("percent", &Inner::percent)};
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // This order, id, name, note, flag, amount, inner, is the array order
  // [7,"n",null,true,2.5,["c",3]] and the "6 elements" in length faults.
  static constexpr auto fields =
      std::tuple{json::field("id", &Sample::id),         json::field("name", &Sample::name),
                 json::field("note", &Sample::note),     json::field("flag", &Sample::flag),
                 json::field("amount", &Sample::amount), json::field("inner", &Sample::inner)};
};

template <>
struct json::Record<Edited> {
  static constexpr std::string_view name = "Edited";
  // Makes read<Edited> drop members of the wrong kind instead of failing. Text that is not valid
  // JSON is still refused.
  static constexpr bool lenient = true;
  static constexpr auto fields =
      std::tuple{json::field("text", &Edited::text), json::field("flag", &Edited::flag)};
};

namespace {

// Returns the marker "<accepted>" on success, so a row that expects a fault fails with a readable
// difference.
std::string fault(std::string_view text) {
  auto r = json::read<Sample>(text);
  return r ? std::string("<accepted>") : r.error();
}

struct Case {
  const char* text;
  const char* error;
};

// Syntax faults: the description and the character where reading stopped.
TEST(JsonReader, SyntaxFaultsNameWhatAndWhere) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"<html><body>502</body></html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"id\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"{\"id\" 1}", "expected `:` at line 1 column 7"},
      {"{\"id\":1 \"name\":\"x\"}", "expected `,` or `}` at line 1 column 9"},
      {"{\"id\":1,}", "trailing comma at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"name\":\"abc", "EOF while parsing a string at line 1 column 12"},
      {"{\"name\":tru}", "invalid literal at line 1 column 12"},
      {"{\"amount\":1e400}", "number out of range at line 1 column 15"},
      {"{\"amount\":-}", "invalid number; expected digit after '-' at line 1 column 12"},
      {"{\n  \"id\": 1,\n  \"name\": @\n}", "expected value at line 3 column 11"},
      {"{\"inner\":[\"a\" 1]}", "expected `,` or `]` at line 1 column 15"},
      {"{\"inner\":[\"a\",]}", "trailing comma at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.error) << c.text;
}

TEST(JsonReader, ControlCharacterInStringIsRefused) {
  // Only the first 37 characters are compared, so the rest of the message is left unchecked.
  EXPECT_EQ(fault("{\"name\":\"a\nb\"}").substr(0, 37), "invalid string: control character U+0");
}

const char* const kFull =
    R"({"id":7,"name":"n","note":null,"flag":true,"amount":2.5,"inner":{"code":"c","percent":3}})";

TEST(JsonReader, KeyedAndPositionalFormsReadTheSameRecord) {
  auto keyed = json::read<Sample>(kFull);
  ASSERT_TRUE(keyed) << keyed.error();
  auto positional = json::read<Sample>(R"([7,"n",null,true,2.5,["c",3]])");
  ASSERT_TRUE(positional) << positional.error();
  for (const Sample* s : {&*keyed, &*positional}) {
    EXPECT_EQ(s->id, 7);
    EXPECT_EQ(s->name, "n");
    EXPECT_FALSE(s->note);
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->amount, 2.5);
    ASSERT_TRUE(s->inner);
    EXPECT_EQ(s->inner->code, "c");
    EXPECT_EQ(s->inner->percent, 3);
  }
  // Writing the record read from the array form yields the keyed kFull text, so the writer puts
  // out the keyed form in field order, with an empty note as null.
  EXPECT_EQ(json::write(*positional), kFull);
}

TEST(JsonReader, RecordFaults) {
  // The column is where the fault was found. For {"id":1,"id":1} that is 12, the closing quote of
  // the second key. For {"id":12.0} it is 10, the last digit. 9223372036854775808, one past the
  // largest i64, is an invalid value rather than an invalid type.
  const Case cases[] = {
      // the first missing required field in declaration order, at the closing brace
      {R"({"flag":true,"amount":1})", "missing field `id` at line 1 column 24"},
      {R"({"id":1,"flag":true,"amount":1})", "missing field `name` at line 1 column 31"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"name":"","note":null,"note":null})", "duplicate field `note` at line 1 column 36"},
      {R"({"id":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 9"},
      {R"({"id":12.0})", "invalid type: floating point `12.0`, expected i64 at line 1 column 10"},
      {R"({"id":1e3})", "invalid type: floating point `1e3`, expected i64 at line 1 column 9"},
      {R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 26"},
      {R"({"id":null})", "invalid type: null, expected i64 at line 1 column 10"},
      {R"({"id":1,"name":"","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {R"({"id":1,"name":"","note":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"id":1,"name":"","flag":true,"amount":"10"})",
       "invalid type: string \"10\", expected f64 at line 1 column 43"},
      {R"({"id":1,"name":"","flag":true,"amount":1,"inner":[]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 51"},
      {R"({"id":1,"name":"","flag":true,"amount":1,"inner":{}})", "missing field `code` at line 1 column 51"},
      {R"({"id":1,"name":"","flag":true,"amount":1,"inner":{"code":"","percent":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 73"},
      {R"({"id":1,"name":"","flag":true,"amount":1,"inner":"x"})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 52"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([[1]])", "invalid type: sequence, expected i64 at line 1 column 2"},
      {R"([1,"n",null,true,2.5])",
       "invalid length 5, expected struct Sample with 6 elements at line 1 column 21"},
      {R"([1,"n",null,true,2.5,null,7])", "trailing characters at line 1 column 27"},
      // the first fault in reading order wins over a later syntax fault
      {R"({"id":"x", @})", "invalid type: string \"x\", expected i64 at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.error) << c.text;
}

// A fault quotes at most the first 40 bytes of a value from the input, cut where a character
// begins: its text reaches people, and a server may send a value of any size.
TEST(JsonReader, AFaultQuotesOnlyTheStartOfALongValue) {
  const std::string forty(40, 'a');
  const std::string long_text(100000, 'a');
  const std::string long_number(300, '7');
  // Exactly 40 bytes are quoted in full, while longer values are cut to 40 bytes followed by "…".
  // In the third row é occupies bytes 40 and 41, so it is dropped whole and 39 bytes remain. Its
  // column is 7 + 39 + 1 + 100000 + 1 = 100048, because é counts as one column.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":")" + long_text + R"("})",
       "invalid type: string \"" + forty + "…\", expected i64 at line 1 column 100008"},
      {R"({"id":1,"name":)" + long_number + "}",
       "invalid type: integer `" + std::string(40, '7') + "…`, expected a string at line 1 column 315"},
      // A character of two bytes across the 40th byte is left out whole.
      {R"({"id":")" + std::string(39, 'a') + "é" + long_text + R"("})",
       "invalid type: string \"" + std::string(39, 'a') + "…\", expected i64 at line 1 column 100048"},
      {R"({"id":")" + forty + R"("})",
       "invalid type: string \"" + forty + "\", expected i64 at line 1 column 48"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault(c.text), c.error) << c.text.substr(0, 60);
  }
}

TEST(JsonReader, LimitsOfIntegersAndNumbers) {
  auto max = json::read<Sample>(R"({"id":9223372036854775807,"name":"","flag":false,"amount":10})");
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->id, INT64_MAX);
  EXPECT_EQ(max->amount, 10.0);
  // 18446744073709551616 fits neither i64 nor u64, yet it is read into the double field.
  auto min = json::read<Sample>(
      R"({"id":-9223372036854775808,"name":"","flag":false,"amount":18446744073709551616})");
  ASSERT_TRUE(min) << min.error();
  EXPECT_EQ(min->id, INT64_MIN);
  EXPECT_EQ(min->amount, 18446744073709551616.0);
}

TEST(JsonReader, UnknownKeysOfAnyShapeAreSkippedAndCaseCounts) {
  // "ID" differs from "id" only by case, so it is skipped as unknown. "z":1e999999 still fails: a
  // skipped number must be in range.
  auto r = json::read<Sample>(
      R"( { "x":{"id":[1,{"y":null}]}, "ID":"no", "id":3, "name":"a\u00e9\/", "flag":false,)"
      "\n\t\"amount\":0, \"inner\":{\"code\":\"\",\"percent\":0,\"more\":[[]]}, \"z\":1e999999 } \r\n");
  // An unknown value must still be a number the reader can hold.
  EXPECT_FALSE(r);
  auto ok = json::read<Sample>(
      R"( { "x":{"id":[1,{"y":null}]}, "ID":"no", "id":3, "name":"a\u00e9\/", "flag":false,)"
      "\n\t\"amount\":0, \"inner\":{\"code\":\"\",\"percent\":0,\"more\":[[]]} } \r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, 3);
  EXPECT_EQ(ok->name, "a\xC3\xA9/");
}

TEST(JsonReader, AnyValueKeepsEveryKindAndTheLastOfTwinKeys) {
  // Reading into nlohmann::json keeps every kind of value, and the second "b" overwrites the
  // first.
  auto v = json::read<nlohmann::json>(R"({"a":[1,-2,3.5,"s",true,null,{}],"b":1,"b":2})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->dump(), R"({"a":[1,-2,3.5,"s",true,null,{}],"b":2})");
  EXPECT_EQ(json::read<nlohmann::json>("[1,2] x").error(), "trailing characters at line 1 column 7");
  EXPECT_EQ(json::read<nlohmann::json>("{}{}").error(), "trailing characters at line 1 column 3");
  EXPECT_EQ(json::read<nlohmann::json>("12 3").error(), "trailing characters at line 1 column 4");
  // A number stops after a leading 0, so "012" reads 0 and then finds a trailing '1' at column 2.
  // In "[-01]" the number is -0, and the '1' at column 4 is neither ',' nor ']'.
  EXPECT_EQ(json::read<nlohmann::json>("012").error(), "trailing characters at line 1 column 2");
  EXPECT_EQ(json::read<nlohmann::json>("[-01]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(json::read<nlohmann::json>(" 12\n").value(), 12);
  // Deep nesting is read without recursion.
  std::string deep(100000, '[');
  // 100000 levels in each direction. Both the value reader and json::Ignored must accept this
  // depth.
  deep += std::string(100000, ']');
  EXPECT_TRUE(json::read<nlohmann::json>(deep));
  EXPECT_TRUE(json::read<json::Ignored>(deep));
}

TEST(JsonReader, OptionalRecordIsNullOrValid) {
  // null gives a present result holding an empty optional, so value() succeeds and EXPECT_FALSE
  // checks that the optional is empty.
  EXPECT_FALSE(json::read<std::optional<Inner>>(" null ").value());
  EXPECT_EQ(json::read<std::optional<Inner>>("false").error(),
            "invalid type: boolean `false`, expected struct Inner at line 1 column 5");
}

// A lenient record takes each member that has its field's kind, the last of twin keys deciding,
// and refuses only what is not one JSON text.
TEST(JsonReader, LenientRecordTakesWhatItCan) {
  // "text" inside "x" is ignored. A member of the wrong kind leaves its field empty. Of twin keys
  // the last one decides, so a later null clears an earlier "a". An array, a bare string or deeply
  // nested brackets at the top level give an empty record rather than a fault.
  const struct {
    std::string text;
    std::optional<std::string> got_text;
    std::optional<bool> got_flag;
  } taken[] = {
      {R"({"text":"a","flag":true})", "a", true},
      {R"({"flag":false,"x":{"text":"no"}})", std::nullopt, false},
      {R"({"text":1,"flag":"true"})", std::nullopt, std::nullopt},
      {R"({"text":"a","text":null,"flag":true,"flag":false})", std::nullopt, false},
      {R"({"text":[],"text":"b"})", "b", std::nullopt},
      {R"(["a",true])", std::nullopt, std::nullopt},
      {R"("a")", std::nullopt, std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt, std::nullopt},
      {"{\"text\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"flag\":true}", std::nullopt,
       true},
  };
  for (const auto& c : taken) {
    const auto r = json::read<Edited>(c.text);
    ASSERT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error();
    EXPECT_EQ(r->text, c.got_text) << c.text.substr(0, 40);
    EXPECT_EQ(r->flag, c.got_flag) << c.text.substr(0, 40);
  }
  // Syntax faults are still refused under lenient, with the same messages and columns as strict
  // records.
  EXPECT_EQ(json::read<Edited>(R"({"text":"a",})").error(), "trailing comma at line 1 column 13");
  EXPECT_EQ(json::read<Edited>(R"({"text":"a"} x)").error(), "trailing characters at line 1 column 14");
  EXPECT_EQ(json::read<Edited>("[1,").error(), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonReader, ColumnsCountCharactersNotBytes) {
  // é is two bytes but one column: x is the 19th character, though it is the 21st byte.
  EXPECT_EQ(fault("{\"name\":\"\xC3\xA9\xC3\xA9\",\"id\":x}"), "expected value at line 1 column 19");
}

}  // namespace
