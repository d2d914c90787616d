#include "lib/updater/release.hpp"

namespace tarnwick::updater {

bool names_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  constexpr std::string_view kSeparators = " \t";
  // With two version fields the comment names no one version: which one is meant would depend on
  // how a reader picks, so neither is taken.
  int version_fields = 0;
  bool names = false;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(kSeparators);
    const std::string_view field = rest.substr(0, end);
    if (field.starts_with(kField)) {
      ++version_fields;
      names = field.substr(kField.size()) == version;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return version_fields == 1 && names;
}

}  // namespace tarnwick::updater
