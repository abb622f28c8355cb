#include "shell/dashboard_state.hpp"

#include "common/text.hpp"
#include "game/game_state.hpp"
#include "store/kv_store.hpp"

#include <fstream>
#include <sstream>

namespace vanto {

namespace {

std::string session_or_default(std::optional<std::string> const& session_id)
{
    return session_id.value_or(DEFAULT_SESSION_ID);
}

Result<std::string> read_text_file(std::filesystem::path const& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return fail(AppError::io(std::make_error_code(std::errc::is_a_directory)));
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail(AppError::io_from_errno(errno));
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return fail(AppError::io_from_errno(errno));
    auto text = std::move(content).str();
    if (!is_valid_utf8(text))
        return fail(AppError::io("stream did not contain valid UTF-8"));
    return text;
}

}

Json default_app_state()
{
    return Json {
        { "tiktok", Json { { "mode", "webcast" }, { "username", "" }, { "poolingInterval", 2500 }, { "status", "disconnected" } } },
        { "overlays", Json::array() },
        { "staticOverlay", Json { { "id", "static-overlay" }, { "name", "Static Overlay" }, { "items", Json::array() } } },
        { "gameInteractiveOverlay", game::game_config_defaults() },
        { "activity", Json::array({ "Desktop local state initialized" }) },
    };
}

std::filesystem::path legacy_state_file(std::filesystem::path const& data_dir, std::string const& session_id)
{
    if (session_id == DEFAULT_SESSION_ID)
        return data_dir / "state" / "vanto-state.json";
    return data_dir / "state" / "sessions" / (sanitize_segment(session_id, DEFAULT_SESSION_ID) + ".json");
}

bool is_database_read_failure(AppError const& error)
{
    return error.is(AppError::Kind::Sql) || error.is(AppError::Kind::Io)
        || (error.is(AppError::Kind::Message) && error.text() == store::DATABASE_LOCK_FAILED);
}

Result<Json> load_app_state(store::StoreRef store, std::filesystem::path const& data_dir,
    std::optional<std::string> const& session_id)
{
    auto session = session_or_default(session_id);
    auto stored = store::kv_get(store, APP_STATE_NAMESPACE, session);
    if (stored && *stored)
        return std::move(**stored);
    if (!stored && is_database_read_failure(stored.error()))
        return fail(std::move(stored).error());

    auto legacy = legacy_state_file(data_dir, session);
    std::error_code error;
    auto status = std::filesystem::status(legacy, error);
    if (error || !std::filesystem::exists(status))
        return default_app_state();

    auto text = TRY(read_text_file(legacy));
    auto value = TRY(parse_json(text));
    TRY(store::kv_put(store, APP_STATE_NAMESPACE, session, value));
    std::filesystem::remove(legacy, error);
    return value;
}

Result<Json> store_app_state(store::StoreRef store, std::optional<std::string> const& session_id, Json const& document)
{
    TRY(store::kv_put(store, APP_STATE_NAMESPACE, session_or_default(session_id), document));
    return document;
}

}
