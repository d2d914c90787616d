#pragma once
// One JSON text as the flat list of tokens that nlohmann's SAX parser reports, each with the byte
// range it covers, so that a typed reader can walk it and say exactly where it stopped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

enum class Kind : std::uint8_t {
  null,
  boolean,
  integer,           // fits in int64 (negative numbers without fraction or exponent)
  unsigned_integer,  // fits in uint64
  floating,          // has a fraction or an exponent, or is an integer beyond 64 bits
  string,
  key,
  begin_object,
  end_object,
  begin_array,
  end_array,
  fault,  // a syntax fault: `text` holds its description; nothing follows it
};

struct Token {
  Kind kind = Kind::fault;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;       // a string's or key's decoded value, or a fault's description
  std::size_t start = 0;  // byte offset of the token's first character
  std::size_t end = 0;    // byte offset just past its last character (for a fault: where it stopped)
};

// Line (from 1) and column (characters from the line's start, up to `offset`) of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

class Document {
 public:
  // Tokenises the first JSON value of `text`; never fails: a syntax fault becomes the last token.
  // `text` must outlive the document.
  explicit Document(std::string_view text);

  std::string_view text() const { return text_; }
  const std::vector<Token>& tokens() const { return tokens_; }
  // Offset just past the first JSON value (meaningful when the tokens hold no fault).
  std::size_t value_end() const { return tokens_.empty() ? 0 : tokens_.back().end; }

 private:
  std::string_view text_;
  std::vector<Token> tokens_;
};

}  // namespace tarnwick::json
