/*
 * Describes Manifest and PlatformPackage to the generic JSON record reader by their member names.
 * It also reads the platforms object as a map from name to package and refuses a name given twice.
 */
#include "lib/updater/manifest.hpp"

#include <tuple>

#include "lib/json/record.hpp"

namespace tarnwick::updater {

// The platforms object, name by name; found by argument-dependent lookup from the record reader.
bool read_value(json::Reader& r, std::map<std::string, PlatformPackage>& out);

}  // namespace tarnwick::updater

namespace tarnwick::json {

template <>
struct Record<updater::PlatformPackage> {
  static constexpr std::string_view name = "PlatformPackage";
  // Each string is the JSON member name, bound to the struct member it fills.
  static constexpr auto fields = std::tuple{field("url", &updater::PlatformPackage::url),
                                            field("signature", &updater::PlatformPackage::signature)};
};

template <>
struct Record<updater::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("version", &updater::Manifest::version), field("notes", &updater::Manifest::notes),
      field("pub_date", &updater::Manifest::pub_date), field("platforms", &updater::Manifest::platforms)};
};

}  // namespace tarnwick::json

namespace tarnwick::updater {

bool read_value(json::Reader& r, std::map<std::string, PlatformPackage>& out) {
  const json::Token& first = r.next();
  // An empty object gives an empty map, since the first token read in the loop then closes it.
  if (first.kind != json::Kind::begin_object) return r.invalid_type(first, "a map");
  for (;;) {
    const json::Token& t = r.next();
    if (t.kind == json::Kind::fault) return r.fail_syntax(t);
    if (t.kind == json::Kind::end_object) return true;
    // The name is checked before its value is read, so a duplicate is reported at the end of the
    // name. Any token other than a fault or the closing brace is taken as a member name.
    if (out.contains(t.text)) return r.fail("duplicate platform `" + t.text + "`", t.end);
    PlatformPackage package;
    if (!json::read_value(r, package)) return false;
    out.emplace(t.text, std::move(package));
  }
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  return json::read<Manifest>(text);
}

}  // namespace tarnwick::updater
