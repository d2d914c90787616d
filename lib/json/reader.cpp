/*
 * Reads typed values from a Document's tokens in order: each read call takes one token, or one
 * whole container for Ignored and nlohmann::json. Only the first failure is kept, with its line
 * and column. A type mismatch names what was found, quoted from the text, and what was wanted; a
 * fault token is reported as a syntax fault. finish() is meant for after the last read and refuses
 * anything left after the value.
 */
#include "lib/json/reader.hpp"

#include <limits>
#include <vector>

#include "lib/json/writer.hpp"

namespace tarnwick::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A fault also counts, since only keys and closing brackets are excluded.
bool starts_value(Kind kind) {
  return kind != Kind::key && kind != Kind::end_object && kind != Kind::end_array;
}

std::string_view raw_text(const Document& document, const Token& token) {
  return document.text().substr(token.start, token.end - token.start);
}

// nlohmann reads integers beyond 64 bits as doubles; they are still integers to the user.
bool written_as_integer(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::string quoted_part(std::string_view value) {
  // At most 40 bytes are quoted; value[cut] is the first byte dropped, and cut backs off UTF-8
  // continuation bytes so the ellipsis never splits a character.
  constexpr std::size_t kQuoted = 40;
  if (value.size() <= kQuoted) return std::string(value);
  std::size_t cut = kQuoted;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "…";
}

const Token& Reader::peek() const {
  // The parser ends every token list with the end of the first value or with a fault, so a
  // reader that follows the grammar never walks past it; this guards one that does.
  static const Token past_end = [] {
    Token t;
    t.text = "EOF while parsing a value";
    return t;
  }();
  const auto& tokens = document_.tokens();
  if (index_ < tokens.size()) return tokens[index_];
  return past_end;
}

const Token& Reader::next() {
  const Token& t = peek();
  // index_ stops at the token count, so further calls keep returning the past-the-end token.
  if (index_ < document_.tokens().size()) ++index_;
  return t;
}

bool Reader::fail(std::string what, std::size_t offset) {
  // Later failures return false but leave the first message in place.
  if (!fault_) {
    const Position p = position_of(document_.text(), offset);
    fault_ = std::move(what) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  }
  return false;
}

std::string Reader::error() const { return fault_.value_or(std::string()); }

std::string Reader::describe(const Token& token) const {
  // The raw slice quotes a number as written, so 1.50 appears as `1.50`, not as a reparsed double.
  const std::string_view raw = raw_text(document_, token);
  switch (token.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return token.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::integer:
    case Kind::unsigned_integer: return "integer `" + quoted_part(raw) + "`";
    case Kind::floating:
      // A floating token without '.', 'e' or 'E' is an integer beyond 64 bits, so it is named as
      // one.
      return (written_as_integer(raw) ? "integer `" : "floating point `") + quoted_part(raw) + "`";
    case Kind::string: {
      std::string quoted = "string ";
      append_string(quoted, quoted_part(token.text));
      return quoted;
    }
    case Kind::begin_object: return "map";
    case Kind::begin_array: return "sequence";
    // Keys, closing brackets and faults have no value to describe.
    default: return "unexpected token";
  }
}

bool Reader::invalid_type(const Token& found, std::string_view expected) {
  if (found.kind == Kind::fault) return fail_syntax(found);
  // A container is named at its opening bracket, a scalar once it has been read whole.
  const bool container = found.kind == Kind::begin_object || found.kind == Kind::begin_array;
  // For [1] read as a boolean the offset is just past '[', so the column points at the bracket;
  // for a scalar, just past its last character.
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected),
              container ? found.start + 1 : found.end);
}

bool Reader::read(bool& out) {
  const Token& t = next();
  if (t.kind != Kind::boolean) return invalid_type(t, "a boolean");
  out = t.boolean;
  return true;
}

bool Reader::read(std::int64_t& out) {
  const Token& t = next();
  switch (t.kind) {
    case Kind::integer: out = t.integer; return true;
    case Kind::unsigned_integer:
      // Values up to INT64_MAX fit; 9223372036854775808 is a valid integer out of range, hence
      // "invalid value" rather than "invalid type".
      if (t.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(t.unsigned_integer);
        return true;
      }
      return fail("invalid value: " + describe(t) + ", expected i64", t.end);
    case Kind::floating:
      // An integer too wide for 64 bits is a value out of range; a real fraction or exponent is
      // the wrong type.
      if (written_as_integer(raw_text(document_, t))) {
        return fail("invalid value: " + describe(t) + ", expected i64", t.end);
      }
      return invalid_type(t, "i64");
    default: return invalid_type(t, "i64");
  }
}

bool Reader::read(std::uint64_t& out) {
  const Token& t = next();
  switch (t.kind) {
    case Kind::unsigned_integer: out = t.unsigned_integer; return true;
    case Kind::integer:
      // A negative integer is in range for its type but not for u64, so it is an invalid value.
      if (t.integer >= 0) {
        out = static_cast<std::uint64_t>(t.integer);
        return true;
      }
      return fail("invalid value: " + describe(t) + ", expected u64", t.end);
    case Kind::floating:
      if (written_as_integer(raw_text(document_, t))) {
        return fail("invalid value: " + describe(t) + ", expected u64", t.end);
      }
      return invalid_type(t, "u64");
    default: return invalid_type(t, "u64");
  }
}

bool Reader::read(double& out) {
  const Token& t = next();
  switch (t.kind) {
    case Kind::integer: out = static_cast<double>(t.integer); return true;
    case Kind::unsigned_integer: out = static_cast<double>(t.unsigned_integer); return true;
    case Kind::floating: out = t.floating; return true;  // the parser refuses non-finite ones
    default: return invalid_type(t, "f64");
  }
}

bool Reader::read(std::string& out) {
  const Token& t = next();
  if (t.kind != Kind::string) return invalid_type(t, "a string");
  out = t.text;
  return true;
}

bool Reader::read(Ignored&) {
  // depth counts open containers: a scalar leaves it at 0 after one token and the loop stops,
  // while an opening bracket keeps it going until its matching close.
  int depth = 0;
  do {
    const Token& t = next();
    switch (t.kind) {
      case Kind::fault: return fail_syntax(t);
      case Kind::begin_object:
      case Kind::begin_array: ++depth; break;
      case Kind::end_object:
      case Kind::end_array: --depth; break;
      default: break;
    }
  } while (depth > 0);
  return true;
}

bool Reader::read(nlohmann::json& out) {
  // Built without recursion, so that deep nesting in a reply cannot exhaust the stack.
  std::vector<nlohmann::json*> open;
  nlohmann::json* slot = &out;
  for (;;) {
    const Token& t = next();
    nlohmann::json value;
    switch (t.kind) {
      case Kind::fault: return fail_syntax(t);
      // operator[] creates the member as null and returns its address; the value that follows is
      // stored there.
      case Kind::key: slot = &(*open.back())[t.text]; continue;
      case Kind::end_object:
      case Kind::end_array:
        // Closing the outermost container ends the read with `out` complete.
        open.pop_back();
        if (open.empty()) return true;
        continue;
      case Kind::null: break;
      case Kind::boolean: value = t.boolean; break;
      case Kind::integer: value = t.integer; break;
      case Kind::unsigned_integer: value = t.unsigned_integer; break;
      case Kind::floating: value = t.floating; break;
      case Kind::string: value = t.text; break;
      case Kind::begin_object: value = nlohmann::json::object(); break;
      case Kind::begin_array: value = nlohmann::json::array(); break;
    }
    nlohmann::json* placed = slot;
    // A pointer into an array element is kept only while that element is the innermost open
    // container, so the push_back that could move it happens after it has been popped.
    if (!open.empty() && open.back()->is_array()) {
      open.back()->push_back(std::move(value));
      placed = &open.back()->back();
    } else {
      *slot = std::move(value);
    }
    if (t.kind == Kind::begin_object || t.kind == Kind::begin_array) {
      open.push_back(placed);
    } else if (open.empty()) {
      return true;
    }
  }
}

bool Reader::finish() {
  if (failed()) return false;
  const std::string_view text = document_.text();
  const Token& rest = peek();
  // The offset just past the leftover token's first character puts the column on that character.
  if (index_ < document_.tokens().size() && starts_value(rest.kind)) {
    return rest.kind == Kind::fault ? fail_syntax(rest) : fail("trailing characters", rest.start + 1);
  }
  // The parser was not strict and never looked past the first value, so only white space may
  // follow it: for "{} x" the fault is reported at the x.
  std::size_t i = document_.value_end();
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size()) return fail("trailing characters", i + 1);
  return true;
}

}  // namespace tarnwick::json
