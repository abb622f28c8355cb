#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "platform/key_protection.hpp"
#include "store/sealed_payload.hpp"

#include <filesystem>
#include <span>

namespace vanto::store {

// Files of the "secret" folder of the data directory.
inline constexpr char const* PROTECTED_KEY_FILE = "vanto-local.key.dpapi";
inline constexpr char const* LEGACY_KEY_FILE = "vanto-local.key";
inline constexpr char const* INVALID_KEY_PREFIX = "vanto-local.key.dpapi.invalid.";

inline constexpr char const* PROTECT_FAILED = "Windows data protection failed.";
inline constexpr char const* UNLOCK_FAILED = "Windows data protection unlock failed.";
inline constexpr char const* KEY_INVALID = "Local encryption key is invalid.";

// Protects the 32 key bytes for this user. Failure: "Windows data protection failed."
// followed by the reason.
Result<ByteString> dpapi_protect_key(platform::KeyProtection const& protection, std::span<std::uint8_t const> key);

// Loads the local key from the secret folder, migrating a legacy plain key or creating a
// new key when there is none. A protected key file is replaced only when it is proven
// unusable for this user; a protector that cannot be reached or a file that cannot be
// read stops the start-up instead, because a new key makes every stored value unreadable.
Result<LocalKey> load_local_key(
    std::filesystem::path const& secret_dir, platform::KeyProtection const& protection, Clock const& clock);

}
