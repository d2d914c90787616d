// A library that offers only some of the adapter entry points, to show that loading names the
// first one it lacks.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::uint32_t twtun_last_error(void) { return 0; }
extern "C" __attribute__((visibility("default"))) void* twtun_create_adapter(const char*, const char*,
                                                                             const std::uint8_t*) {
  return nullptr;
}
