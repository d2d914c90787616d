#pragma once
// A cursor over a Document that reads values by type and keeps the first fault, worded with
// what went wrong and where reading stopped ("missing field `email` at line 1 column 42").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json/document.hpp"

namespace tarnwick::json {

// A value that is read for well-formedness only and then dropped.
struct Ignored {};

// A value from the input as a fault quotes it: whole up to 40 bytes, else its first 40 bytes (cut
// where a character begins) and "…". A fault's text reaches people and logs, and the input may
// hold a value of any size.
std::string quoted_part(std::string_view value);

class Reader {
 public:
  explicit Reader(const Document& document) : document_(document) {}

  const Token& peek() const;
  const Token& next();

  // Each reads one whole value of its type. On a fault they record it and return false.
  bool read(bool& out);
  bool read(std::int64_t& out);
  bool read(std::uint64_t& out);
  bool read(double& out);
  bool read(std::string& out);
  bool read(nlohmann::json& out);  // any value; a key given twice keeps its last value
  bool read(Ignored& out);

  // After the first value: only space, tab, line feed and carriage return may follow.
  bool finish();

  // Record the first fault; they return false so that a caller can `return r.fail(...)`.
  // `offset` is the byte offset just past the character at which reading stopped.
  bool fail(std::string what, std::size_t offset);
  bool fail_syntax(const Token& fault) { return fail(fault.text, fault.end); }
  bool invalid_type(const Token& found, std::string_view expected);

  bool failed() const { return fault_.has_value(); }
  // "<fault> at line <n> column <n>"; empty while nothing failed.
  std::string error() const;

 private:
  std::string describe(const Token& token) const;

  const Document& document_;
  std::size_t index_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace tarnwick::json
