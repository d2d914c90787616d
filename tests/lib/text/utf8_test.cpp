/*
 * Checks the UTF-8 helpers. Lossy decoding puts one replacement per maximal bad subpart, and the
 * strict check reports the first fault's length and start index. Two more helpers trim and measure
 * Unicode White_Space characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/text/utf8.hpp"

namespace text = tarnwick::text;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc\xC3\xA9", "abc\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"\xC3", kFFFD},      // truncated at the end
      {"\xE2\x82", kFFFD},  // one subpart, one replacement
      {"\xE2\x82x", kFFFD + "x"},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate is no character
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // A prefix that could still begin a valid character counts once, as E2 82 shows. Bytes that no
  // valid sequence continues from are replaced one each: the surrogate, the overlong form and the
  // form above U+10FFFF.
  for (const auto& c : cases) EXPECT_EQ(text::decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, StrictCheckDescribesTheFirstFault) {
  EXPECT_FALSE(text::utf8_fault("token \xC3\xA9"));
  // The message gives how many bytes of the bad sequence were read and where it starts. A sequence
  // cut by the end of the text is reported as incomplete instead.
  EXPECT_EQ(text::utf8_fault("abc\xFF").value(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(text::utf8_fault("ab\xE2\x82x").value(), "invalid utf-8 sequence of 2 bytes from index 2");
  EXPECT_EQ(text::utf8_fault("abcd\xE2\x82").value(), "incomplete utf-8 byte sequence from index 4");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim_unicode_space(" \t\r\n tok en \xC2\xA0\xE3\x80\x80"), "tok en");
  EXPECT_EQ(text::trim_unicode_space("\xE2\x80\x8B"
                                     "x"),
            "\xE2\x80\x8B"
            "x");  // U+200B is not White_Space
  EXPECT_EQ(text::trim_unicode_space(" \n "), "");
  EXPECT_EQ(text::trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, MeasuresTheWhiteSpaceCharacterAtAnIndex) {
  struct Case {
    std::string text;
    std::size_t at, length;
  } cases[] = {
      {"a b", 1, 1},
      {"a b", 0, 0},
      {"x\xC2\xA0", 1, 2},     // U+00A0
      {"\xE2\x80\xAF", 0, 3},  // U+202F
      {"\xE2\x80\x8B", 0, 0},  // U+200B is not White_Space
      {"\xE2\x80", 0, 0},      // cut short
      {"\xC2\xA0", 1, 0},      // a continuation byte
      {" ", 1, 0},             // past the end
  };
  // The result is the byte length of a White_Space character starting at that index. It is 0 for a
  // non-space, a cut sequence, an index inside a sequence or an index past the end.
  for (const auto& c : cases)
    EXPECT_EQ(text::unicode_space_at(c.text, c.at), c.length) << c.text << " @" << c.at;
}

}  // namespace
