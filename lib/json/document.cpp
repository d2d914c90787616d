#include "lib/json/document.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the parser was waiting for after the last token, so a fault can be worded by its context.
enum class Expect { value, value_or_end, value_after_comma, key_or_end, key, colon, object_sep, array_sep };

// Collects nlohmann's SAX events as tokens. nlohmann reports no positions for events, so each
// token's range is found from the previous token's end: between two events there is only white
// space and at most one `,` or `:`, and every token's extent follows from its first character.
class Collector {
 public:
  Collector(std::string_view text, std::vector<Token>& tokens) : text_(text), tokens_(tokens) {}

  bool null() {
    scalar(Kind::null, 4);
    return true;
  }
  bool boolean(bool value) {
    Token& t = scalar(Kind::boolean, value ? 4 : 5);
    t.boolean = value;
    return true;
  }
  bool number_integer(std::int64_t value) {
    push(Kind::integer, number_end()).integer = value;
    return true;
  }
  bool number_unsigned(std::uint64_t value) {
    push(Kind::unsigned_integer, number_end()).unsigned_integer = value;
    return true;
  }
  bool number_float(double value, const std::string&) {
    push(Kind::floating, number_end()).floating = value;
    return true;
  }
  bool string(std::string& value) {
    push(Kind::string, string_end()).text = std::move(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the JSON parser
  bool key(std::string& value) {
    push(Kind::key, string_end()).text = std::move(value);
    return true;
  }
  bool start_object(std::size_t) {
    push(Kind::begin_object, next_start() + 1);
    containers_.push_back(false);
    return true;
  }
  bool end_object() {
    push(Kind::end_object, next_start() + 1);
    containers_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    push(Kind::begin_array, next_start() + 1);
    containers_.push_back(true);
    return true;
  }
  bool end_array() {
    push(Kind::end_array, next_start() + 1);
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t stopped, const std::string&, const nlohmann::json::exception& ex);

 private:
  Token& scalar(Kind kind, std::size_t length) { return push(kind, next_start() + length); }

  Token& push(Kind kind, std::size_t end) {
    const std::size_t start = next_start();
    Token& t = tokens_.emplace_back();
    t.kind = kind;
    t.start = start;
    t.end = end;
    return t;
  }

  std::size_t previous_end() const { return tokens_.empty() ? 0 : tokens_.back().end; }
  std::size_t skip_space(std::size_t i) const {
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i;
  }
  std::size_t next_start() const {
    std::size_t i = skip_space(previous_end());
    if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = skip_space(i + 1);
    return i;
  }
  // The parser has already checked the grammar; this only measures the token.
  std::size_t number_end() const {
    std::size_t i = next_start();
    auto digits = [&] {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    };
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;  // a leading zero stands alone: "012" is the number 0 and then a stray "12"
    } else {
      digits();
    }
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      digits();
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      digits();
    }
    return i;
  }
  std::size_t string_end() const {
    std::size_t i = next_start() + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return i + 1;
  }

  Expect expectation() const {
    if (tokens_.empty() || containers_.empty()) return Expect::value;
    switch (tokens_.back().kind) {
      case Kind::begin_object: return Expect::key_or_end;
      case Kind::key: return Expect::colon;
      case Kind::begin_array: return Expect::value_or_end;
      default: break;
    }
    return containers_.back() ? Expect::array_sep : Expect::object_sep;
  }

  std::string_view text_;
  std::vector<Token>& tokens_;
  std::vector<bool> containers_;  // true for an array
};

// The lexer's own description of a fault inside a token, as nlohmann words it after "- ".
std::string lexer_message(const nlohmann::json::exception& ex) {
  const std::string_view what = ex.what();
  const auto last_read = what.find("; last read: '");
  const auto dash = what.find(" - ");
  if (last_read == std::string_view::npos || dash == std::string_view::npos || dash > last_read) {
    return {};
  }
  return std::string(what.substr(dash + 3, last_read - dash - 3));
}

bool Collector::parse_error(std::size_t stopped, const std::string&, const nlohmann::json::exception& ex) {
  Expect expect = expectation();
  std::size_t at = skip_space(previous_end());
  const auto is = [&](char c) { return at < text_.size() && text_[at] == c; };
  if ((expect == Expect::colon && is(':')) || (expect == Expect::object_sep && is(',')) ||
      (expect == Expect::array_sep && is(','))) {
    expect = expect == Expect::colon        ? Expect::value
             : expect == Expect::object_sep ? Expect::key
                                            : Expect::value_after_comma;
    at = skip_space(at + 1);
  }

  std::string message;
  std::size_t end = at + 1;
  const bool wants_value =
      expect == Expect::value || expect == Expect::value_or_end || expect == Expect::value_after_comma;
  const bool wants_key = expect == Expect::key || expect == Expect::key_or_end;
  if (at >= text_.size()) {
    end = text_.size();
    message = wants_value && expect != Expect::value_or_end                   ? "EOF while parsing a value"
              : expect == Expect::value_or_end || expect == Expect::array_sep ? "EOF while parsing a list"
                                                                              : "EOF while parsing an object";
  } else if (ex.id == 406) {
    message = "number out of range";
    end = stopped;
  } else {
    const char c = text_[at];
    const bool token_start =
        c == '"' || (wants_value && (c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n'));
    const std::string lexer = token_start && (wants_value || wants_key) ? lexer_message(ex) : "";
    if (!lexer.empty()) {
      end = stopped;
      message = lexer;
      if (lexer.starts_with("invalid string: missing closing quote") && stopped >= text_.size()) {
        message = "EOF while parsing a string";
        end = text_.size();
      }
    } else if (expect == Expect::value_after_comma && c == ']') {
      message = "trailing comma";
    } else if (expect == Expect::key && c == '}') {
      message = "trailing comma";
    } else if (wants_value) {
      message = "expected value";
    } else if (wants_key) {
      message = "key must be a string";
    } else if (expect == Expect::colon) {
      message = "expected `:`";
    } else if (expect == Expect::object_sep) {
      message = "expected `,` or `}`";
    } else {
      message = "expected `,` or `]`";
    }
  }
  Token& t = tokens_.emplace_back();
  t.kind = Kind::fault;
  t.text = std::move(message);
  t.start = at;
  t.end = end;
  return false;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++p.line;
      p.column = 0;
    } else if ((byte & 0xC0) != 0x80) {  // count characters, not UTF-8 continuation bytes
      ++p.column;
    }
  }
  return p;
}

Document::Document(std::string_view text) : text_(text) {
  Collector collector(text_, tokens_);
  // nlohmann skips a byte-order mark; a JSON text may not begin with one, so it is refused here
  // the way any other character that cannot start a value is.
  if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
    Token& t = tokens_.emplace_back();
    t.kind = Kind::fault;
    t.text = "expected value";
    t.end = 1;
    return;
  }
  // Not strict: what follows the first value is judged by the reader, after the value itself.
  nlohmann::json::sax_parse(text_.begin(), text_.end(), &collector, nlohmann::json::input_format_t::json,
                            false);
}

}  // namespace tarnwick::json
