/*
 * Rebuilds a content-security policy header. parse splits the configured text at semicolons into
 * directives of whitespace-separated words. page_policy adds "'self'" and the script hashes to the
 * first script-src directive it finds, appending a new one when none exists. It then joins
 * everything back with "; " between directives and single spaces between words.
 */
#include "client/shell/page_policy.hpp"

#include <algorithm>
#include <vector>

namespace tarnwick::shell {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The <= gives a text ending in ';' one more, empty, piece; empty pieces as in "a;;b" yield no
  // directive. Example: "default-src 'self'; img-src *" gives default-src ['self'] and img-src
  // [*].
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words_of_directive = words(policy.substr(start, end - start));
    if (!words_of_directive.empty()) {
      Directive directive{std::move(words_of_directive.front()), {}};
      directive.sources.assign(std::make_move_iterator(words_of_directive.begin() + 1),
                               std::make_move_iterator(words_of_directive.end()));
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return directives;
}

// Directive names are compared without regard to case, as browsers read them.
bool same_name(std::string_view a, std::string_view b) {
  // The four-iterator equal also compares lengths, so "script" never matches "script-src".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
  std::vector<Directive> directives = parse(configured);
  if (!script_hashes.empty()) {
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return same_name(d.name, "script-src"); });
    if (script == directives.end()) {
      directives.push_back({"script-src", {}});
      script = directives.end() - 1;
    }
    // 'self' is added only when absent, so a policy already naming it keeps one copy; the hashes
    // are appended with no duplicate check.
    if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end()) {
      script->sources.emplace_back("'self'");
    }
    script->sources.insert(script->sources.end(), script_hashes.begin(), script_hashes.end());
  }
  std::string header;
  for (const Directive& directive : directives) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const std::string& source : directive.sources) header += " " + source;
  }
  return header;
}

}  // namespace tarnwick::shell
