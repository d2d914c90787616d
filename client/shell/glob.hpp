#pragma once
// Window-label patterns of the permission set: "*" any run of characters, "?" one character,
// "[…]" one of a set ("[!…]" none of it, "a-z" ranges), "\" takes the next character as it is.
// A pattern matches a whole label, case-sensitive, byte by byte.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::shell {

class Glob {
 public:
  // The pattern, or why it is malformed (an unclosed "[", a trailing "\").
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  // Whether the whole of `text` matches.
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace tarnwick::shell
