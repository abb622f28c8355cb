#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Runs `work` once `pause` has passed, on a thread that runs already (a worker of the
// application's), never on one started for it; false when it will not (the application ends).
using RunLater = std::function<bool(std::chrono::milliseconds pause, std::function<void()> work)>;

// The installation's stable identifier, made on first use under "client" / "identity". A new
// identifier is answered at once from memory and stored on a worker that runs already, so that
// the settings status neither waits for a database another process holds nor needs a thread
// the system may refuse: until it is stored, every call of this run answers the same one, and a
// failed store is tried again while the program runs. Simultaneous first calls yield one
// identifier.
class ClientIdentity {
public:
    ClientIdentity() = default;
    ClientIdentity(ClientIdentity const&) = delete;
    ClientIdentity& operator=(ClientIdentity const&) = delete;

    // The stored identifier, read on `reads`; else the one this run made and has not stored
    // yet; else a new one, stored on `store` by work handed to `later`. A failed read (of the
    // database, or of an entry sealed under a key that was replaced) fails the call, and no
    // identifier is made over it while the old one might still be read again.
    Result<std::string> identifier(store::StoreRef reads, store::StoreRef store, RunLater const& later);

private:
    // Hands the next try to `later`, unless one is under way or waits. Needs m_mutex.
    void store_soon(store::StoreRef store, RunLater const& later, std::chrono::milliseconds pause);
    // One try; a failed one is tried again after a pause.
    void store_made(store::StoreRef store, RunLater const& later);

    std::mutex m_mutex;
    // The entry made by this run and not stored yet.
    std::optional<Json> m_unstored;
    // Whether a try is under way or waits to run.
    bool m_storing = false;
    // Whether a failed try was logged: the first says so, the others do not repeat it.
    bool m_told = false;
};

// The settings page's report: the session, the client identifier, what the stored remote
// configuration manifest says (its missing members take their defaults), whether the
// session has a stored dashboard document, and the cloud's base URL.
Json settings_status_document(std::string const& session_id, std::string const& client_uuid, Json const& manifest,
    bool app_state_exists, std::string const& cloud_base_url);

// The settings page's report for a session ("default" when absent), read through `reads`;
// `identity` answers the installation's identifier, made and stored as it tells.
Result<Json> build_settings_status(store::StoreRef reads, store::StoreRef store, ClientIdentity& identity,
    RunLater const& later, std::optional<std::string> const& session_id, std::string const& cloud_base_url);

}
