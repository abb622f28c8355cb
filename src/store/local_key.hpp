#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "platform/key_protection.hpp"
#include "store/sealed_payload.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

// A protected key file that was proven unusable and set aside for a new key.
struct ReplacedKeyFile {
    // Where the unusable file now lies, under the ".invalid." name.
    std::filesystem::path set_aside;
    // Why it could not be used: an English sentence without key material.
    std::string reason;
};

struct LoadedLocalKey {
    LocalKey key {};
    // Set when this start replaced the key: everything sealed before no longer opens, which
    // the start-up says so that the user is not left guessing where the settings went.
    std::optional<ReplacedKeyFile> replaced;
};

// Loads the local key from the secret folder, migrating a legacy plain key or creating a
// new key when there is none. A protected key file is replaced only when it is proven
// unusable for this user; a protector that cannot be reached or a file that cannot be
// read stops the start-up instead, because a new key makes every stored value unreadable.
Result<LoadedLocalKey> load_local_key_reporting(
    std::filesystem::path const& secret_dir, platform::KeyProtection const& protection, Clock const& clock);

// The key alone, for callers that need not know whether it was replaced.
Result<LocalKey> load_local_key(
    std::filesystem::path const& secret_dir, platform::KeyProtection const& protection, Clock const& clock);

}
