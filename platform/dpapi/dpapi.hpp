#pragma once
// Protection of a byte string for the user who runs the program, the stand-in of DPAPI's
// CryptProtectData / CryptUnprotectData at user scope.
//
// Each user has a random 32-byte key of their own in a file only they can read
// (<data_home of the places>/<product>/protect.key, the product's folder named by the caller;
// made on first use; without a data folder every call fails). A blob is XChaCha20-Poly1305 under that key,
// bound to the user's uid, so another user's blob, a damaged blob or text that was never protected all fail
// to unprotect. The program itself holds no key.
#include <expected>
#include <string>
#include <string_view>

#include "platform/paths/paths.hpp"

namespace tarnwick::platform {

// The protected blob of `plain`, or "échec chiffrement DPAPI".
std::expected<std::string, std::string> dpapi_protect(const Places& places, std::string_view product,
                                                      std::string_view plain);

// The plain bytes of a blob this user protected, or "échec déchiffrement DPAPI".
std::expected<std::string, std::string> dpapi_unprotect(const Places& places, std::string_view product,
                                                        std::string_view blob);

// Why a blob could not be unprotected. `not_this_users` is the blob's own fault, for good: bytes
// that were never protected, another user's blob, a damaged or half-written one. `key_unreadable`
// is a blob in this user's form whose key could not be read now (missing, refused, or an I/O
// failure), which a later read may still open.
enum class UnprotectFault { not_this_users, key_unreadable };

// dpapi_unprotect, with the reason of a failure.
std::expected<std::string, UnprotectFault> dpapi_unprotect_with_fault(const Places& places,
                                                                      std::string_view product,
                                                                      std::string_view blob);

// The text of every unprotect failure, whatever its reason: "échec déchiffrement DPAPI".
std::string unprotect_failure_text(UnprotectFault);

}  // namespace tarnwick::platform
