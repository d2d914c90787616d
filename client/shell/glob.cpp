#include "client/shell/glob.hpp"

namespace tarnwick::shell {
namespace {

// End of the set that opens at `open` ("["), just past its "]"; npos when it never closes. A "]"
// right after "[" or "[!" belongs to the set.
std::size_t set_end(std::string_view pattern, std::size_t open) {
  std::size_t i = open + 1;
  if (i < pattern.size() && pattern[i] == '!') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  while (i < pattern.size() && pattern[i] != ']') ++i;
  return i < pattern.size() ? i + 1 : std::string_view::npos;
}

bool in_set(std::string_view set, char c) {  // `set` without its brackets
  bool negated = false;
  if (!set.empty() && set.front() == '!') {
    negated = true;
    set.remove_prefix(1);
  }
  bool found = false;
  for (std::size_t i = 0; i < set.size() && !found; ++i) {
    if (i + 2 < set.size() && set[i + 1] == '-') {
      found = static_cast<unsigned char>(c) >= static_cast<unsigned char>(set[i]) &&
              static_cast<unsigned char>(c) <= static_cast<unsigned char>(set[i + 2]);
      i += 2;
    } else {
      found = set[i] == c;
    }
  }
  return found != negated;
}

// Matches one element of the pattern at `p` against `c`; `next` receives the element's end.
bool element_matches(std::string_view pattern, std::size_t p, char c, std::size_t& next) {
  switch (pattern[p]) {
    case '?': next = p + 1; return true;
    case '[': {
      next = set_end(pattern, p);
      return in_set(pattern.substr(p + 1, next - p - 2), c);
    }
    case '\\': next = p + 2; return pattern[p + 1] == c;
    default: next = p + 1; return pattern[p] == c;
  }
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size())
        return std::unexpected("pattern \"" + std::string(pattern) + "\" ends in \\");
      ++i;
    } else if (pattern[i] == '[') {
      const std::size_t end = set_end(pattern, i);
      if (end == std::string_view::npos) {
        return std::unexpected("pattern \"" + std::string(pattern) + "\" has an unclosed [");
      }
      i = end - 1;
    }
  }
  return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view text) const {
  const std::string_view pattern = pattern_;
  // Greedy matching with one back-track point: the last "*" seen and where its run started.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    std::size_t next = 0;
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && element_matches(pattern, p, text[t], next)) {
      p = next;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tarnwick::shell
