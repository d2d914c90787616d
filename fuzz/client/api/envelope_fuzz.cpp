// Reads arbitrary bytes as an API reply, as the request path does, for each payload kind; a
// record that is accepted must write a page form that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/api/envelope.hpp"
#include "lib/text/utf8.hpp"

namespace api = tarnwick::api;
namespace json = tarnwick::json;

namespace {

template <class P>
void check(const std::string& text) {
  auto envelope = api::read_envelope<P>(text);
  if (!envelope) {
    if (envelope.error().find(" at line ") == std::string::npos) std::abort();
    return;
  }
  auto result = api::judge<P>(std::move(*envelope));
  if constexpr (json::Described<P>) {
    if (result) {
      const std::string page = json::write(*result);
      auto again = json::read<P>(page);
      if (!again || json::write(*again) != page) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      tarnwick::text::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  check<api::User>(text);
  check<api::LoginData>(text);
  check<api::PlansData>(text);
  check<api::WgConfig>(text);
  check<api::CancelData>(text);
  check<api::RegisterData>(text);
  check<nlohmann::json>(text);
  check<json::Ignored>(text);
  return 0;
}
