#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vanto {

inline constexpr char const* CLIENT_NAMESPACE = "client";
inline constexpr char const* CLIENT_IDENTITY_KEY = "identity";

// A version-4 UUID in its 36-character lower-case text form, from these 16 random bytes.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);
// The same from the operating system's random source.
Result<std::string> random_uuid_v4();

// The installation's stable identifier, made on first use under "client" / "identity".
// `creation` serialises the first creation, so that two first calls yield one identifier.
// An entry that no longer opens under the local key (it was replaced) gets a fresh
// identifier instead of failing every later call; a failed database read is an error.
Result<std::string> client_identity(store::StoreRef store, std::mutex& creation);

// The settings page's report: the session, the client identifier, what the stored remote
// configuration manifest says (its missing members take their defaults), whether the
// session has a stored dashboard document, and the cloud's base URL.
Json settings_status_document(std::string const& session_id, std::string const& client_uuid, Json const& manifest,
    bool app_state_exists, std::string const& cloud_base_url);

// The settings page's report for a session ("default" when absent), read through `reads`;
// `store` writes the installation's identity the first time.
Result<Json> build_settings_status(store::StoreRef reads, store::StoreRef store, std::mutex& identity_creation,
    std::optional<std::string> const& session_id, std::string const& cloud_base_url);

}
