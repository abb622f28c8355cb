#include "shell/settings_status.hpp"

#include "common/text.hpp"
#include "dashboard_documents/dashboard_state.hpp"
#include "store/kv_store.hpp"

#include <chrono>
#include <fmt/format.h>
#include <new>
#include <openssl/rand.h>
#include <utility>

namespace vanto {

namespace {

// Between two tries to store a new identity; each try itself waits up to the database's busy
// wait for another process to let go of the file.
constexpr auto STORE_RETRY_PAUSE = std::chrono::milliseconds(1000);

std::string identifier_of(Json const& entry)
{
    std::string_view text;
    if (entry.is_object()) {
        auto found = entry.find("clientUuid");
        if (found != entry.end() && found->is_string())
            text = found->get_ref<std::string const&>();
    } else if (entry.is_string()) {
        text = entry.get_ref<std::string const&>();
    }
    return std::string(trim_white_space(text));
}

// The stored identifier; none when there is no usable entry (missing or blank). An entry
// that no longer opens (sealed under a key that was replaced) is an error like a database
// that cannot be read, and is never replaced: the installation's identity is not made anew
// while the old one might still be read again.
Result<std::optional<std::string>> stored_identity(store::StoreRef store)
{
    auto entry = TRY(store::kv_get(store, CLIENT_NAMESPACE, CLIENT_IDENTITY_KEY));
    if (!entry)
        return std::optional<std::string>();
    auto identifier = identifier_of(*entry);
    if (identifier.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(identifier));
}

}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes)
{
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        text += fmt::format("{:02x}", bytes[index]);
        if (index == 3 || index == 5 || index == 7 || index == 9)
            text.push_back('-');
    }
    return text;
}

Result<std::string> random_uuid_v4()
{
    std::array<std::uint8_t, 16> bytes {};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return fail_message("The system's random source failed.");
    return format_uuid_v4(bytes);
}

Result<std::string> ClientIdentity::identifier(store::StoreRef reads, store::StoreRef store, RunLater const& later)
{
    if (auto existing = TRY(stored_identity(reads)))
        return std::move(*existing);

    std::lock_guard lock(m_mutex);
    if (!m_unstored) {
        // Another first call may have made it while this one waited, and its try stored it.
        if (auto existing = TRY(stored_identity(reads)))
            return std::move(*existing);
        auto identifier = TRY(random_uuid_v4());
        m_unstored = Json { { "clientUuid", std::move(identifier) }, { "createdAt", store.clock.unix_ms() } };
    }
    store_soon(store, later, std::chrono::milliseconds(0));
    return (*m_unstored)["clientUuid"].get<std::string>();
}

void ClientIdentity::store_soon(store::StoreRef store, RunLater const& later, std::chrono::milliseconds pause)
{
    if (m_storing)
        return;
    try {
        m_storing = later(pause, [this, store, later] { store_made(store, later); });
    } catch (std::bad_alloc const&) {
        // The identity is answered all the same, from memory; the next call tries again.
        m_storing = false;
    }
}

void ClientIdentity::store_made(store::StoreRef store, RunLater const& later)
{
    try {
        Json entry;
        {
            std::lock_guard lock(m_mutex);
            if (!m_unstored) {
                m_storing = false;
                return;
            }
            entry = *m_unstored;
        }
        auto stored = store::kv_put(store, CLIENT_NAMESPACE, CLIENT_IDENTITY_KEY, entry);
        std::lock_guard lock(m_mutex);
        m_storing = false;
        if (stored) {
            m_unstored.reset();
            return;
        }
        if (!std::exchange(m_told, true))
            store.log_line("storing the client identity failed: " + stored.error().text()
                + "; it is answered from memory and tried again");
        // Neither clears while the program runs: nothing is written to a moved file, and a
        // broken lock stays broken. The next call that answers the identity tries again.
        bool const lasting
            = stored.error().is(AppError::Reason::FileMoved) || stored.error().is(AppError::Reason::LockFailed);
        if (!lasting)
            store_soon(store, later, STORE_RETRY_PAUSE);
    } catch (...) {
        // A try that ran out of memory leaves the next call to try again.
        std::lock_guard lock(m_mutex);
        m_storing = false;
        throw;
    }
}

Result<Json> build_settings_status(store::StoreRef reads, store::StoreRef store, ClientIdentity& identity,
    RunLater const& later, std::optional<std::string> const& session_id, std::string const& cloud_base_url)
{
    auto session = session_id.value_or(DEFAULT_SESSION_ID);
    auto client_uuid = TRY(identity.identifier(reads, store, later));

    Json manifest = Json::object();
    if (auto stored = store::kv_get(reads, "remote_config", "manifest"); stored && *stored && (*stored)->is_object())
        manifest = std::move(**stored);
    // Told from the entry's size: the document may be megabytes, and whether it opens is its
    // read's to say.
    auto stored_size = store::kv_stored_size(reads, APP_STATE_NAMESPACE, session);
    bool exists = stored_size && *stored_size > 0;
    return settings_status_document(session, client_uuid, manifest, exists, cloud_base_url);
}

Json settings_status_document(std::string const& session_id, std::string const& client_uuid, Json const& manifest,
    bool app_state_exists, std::string const& cloud_base_url)
{
    auto copied = [&](char const* key, Json fallback) {
        if (!manifest.is_object())
            return fallback;
        auto found = manifest.find(key);
        return found != manifest.end() ? *found : fallback;
    };
    return Json {
        { "ok", true },
        { "sessionId", session_id },
        { "database", "sqlite-encrypted-kv" },
        { "appState", Json { { "exists", app_state_exists } } },
        { "account", Json { { "clientUuid", client_uuid } } },
        { "cloud", Json { { "baseUrl", cloud_base_url } } },
        { "remoteConfig",
            Json {
                { "configVersion", copied("configVersion", "") },
                { "themeManifestVersion", copied("themeManifestVersion", "") },
                { "lastCheckedAt", copied("lastCheckedAt", 0) },
                { "appliedAt", copied("appliedAt", 0) },
                { "checksum", copied("checksum", "") },
            } },
    };
}

}
