/*
 * Turns a package token into the JSON that a package's page runs from. The token leads to a stored
 * entry, the entry to an installed package record, and the entry's session and overlay names to
 * the saved state and configuration. Until the record is found, each failure ends in a 403 reply;
 * after that, absent settings fall back to defaults and the reply is a 200. The chosen
 * configuration also feeds the welcome card, so the card and the returned config agree on the
 * template.
 */
#include "cloud/runtime_config.hpp"

#include "cloud/package_assets.hpp"
#include "cloud/package_sync.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "store/kv_store.hpp"

namespace vanto::cloud {

namespace {

CloudResponse forbidden(std::string const& text)
{
    return json_reply(403, "Forbidden", Json { { "error", text }, { "ok", false } });
}

// Null pointers and values of other types are skipped, not read as false. With no "avatar" in
// visibleFields and "showAvatar" set to false the answer is false; a "message" member holding text
// is passed over and the fallback applies.
bool first_boolean(std::initializer_list<Json const*> choices, bool fallback)
{
    for (auto const* choice : choices) {
        if (choice && choice->is_boolean())
            return choice->get<bool>();
    }
    return fallback;
}

// A saved configuration wins, then the state's "joinOverlay", then null. A missing callback, a
// blank name or a null "config" member moves on to the next choice.
Json choose_config(CloudContext const& context, std::string const& session_id, std::string const& overlay_id,
    std::string const& cfg, Json const& state)
{
    bool named = !trim_white_space(overlay_id).empty() && !trim_white_space(cfg).empty();
    if (named && context.get_overlay_config) {
        if (auto stored = context.get_overlay_config(session_id, overlay_id, cfg)) {
            if (auto const* config = find_member(*stored, "config"); config && !config->is_null())
                return *config;
        }
    }
    if (auto const* join_overlay = find_member(state, "joinOverlay"))
        return *join_overlay;
    return nullptr;
}

}

// The token's theme overrides the saved template. A config that is not an object passes through
// unchanged, so null stays null instead of becoming an object with one key.
Json apply_template_id(Json config, std::string_view theme_id)
{
    auto trimmed = trim_white_space(theme_id);
    if (!trimmed.empty() && config.is_object())
        config["templateId"] = std::string(trimmed);
    return config;
}

Json render_welcome_card(Json const& config)
{
    auto template_id = string_member_or(config, "templateId", "glass");
    auto status_text = string_member_or(config, "statusText", "Sudah Join");
    auto font_size = integer_member_if_written_integer(config, "fontSize").value_or(18);
    // A named object, so that the reference below can bind to either choice without a copy and
    // stay valid.
    Json const empty = Json::object();
    auto const* fields = find_member(config, "visibleFields");
    auto const& visible = fields && fields->is_object() ? *fields : empty;
    // Fields are shown unless a flag turns them off. "time" is fixed to false, as the markup below
    // has no such field. The flags do not alter the markup: it contains all the other fields in
    // every case, under matching data-vanto-field names.
    Json visible_fields {
        { "avatar", first_boolean({ find_member(visible, "avatar"), find_member(config, "showAvatar") }, true) },
        { "username", first_boolean({ find_member(visible, "username"), find_member(config, "showUsername") }, true) },
        { "message", first_boolean({ find_member(visible, "message"), find_member(config, "message") }, true) },
        { "badgeLevelUser",
            first_boolean({ find_member(visible, "badgeLevelUser"), find_member(config, "badgeLevelUser") }, true) },
        { "time", false },
    };
    // The template id and status text come from the configuration and are escaped before they join
    // the markup; a quote in the id would otherwise end the class attribute. The double-brace
    // placeholders are left in for later filling.
    std::string html = "<div class=\"vanto-welcome-card vanto-welcome-card-" + collect_html_escaped(template_id)
        + "\" data-vanto-welcome-card>"
          "<img data-vanto-field=\"avatar\" class=\"vanto-welcome-avatar\" src=\"{{avatar}}\" alt=\"\">"
          "<span data-vanto-field=\"copy\" class=\"vanto-welcome-copy\">"
          "<span data-vanto-field=\"username\" class=\"vanto-welcome-name\">{{displayName}}</span>"
          "<span data-vanto-field=\"badgeLevelUser\" class=\"vanto-welcome-level\">{{level}}</span>"
          "<span data-vanto-field=\"message\" class=\"vanto-welcome-message\">"
        + collect_html_escaped(status_text) + "</span></span></div>";
    return Json {
        { "fontSize", font_size },
        { "htmlTemplate", std::move(html) },
        { "kind", "welcome-card-template" },
        { "statusText", status_text },
        { "templateId", template_id },
        { "visibleFields", std::move(visible_fields) },
    };
}

CloudResponse package_runtime_config(CloudContext const& context, std::string_view raw_query)
{
    auto token = query_parameter(raw_query, "token").value_or("");
    // The result has two layers: the outer one fails on a store error, the inner one is empty when
    // no entry exists.
    auto stored = store::kv_get(context.reads, PACKAGE_TOKENS_NAMESPACE, token);
    if (!stored)
        return forbidden(stored.error().text());
    if (!*stored)
        return forbidden(TOKEN_NOT_FOUND);
    auto const& entry = **stored;
    auto now = context.store.clock.unix_ms();
    auto expires_at = integer_member_if_written_integer(entry, "expiresAt");
    // The expiry moment itself is already too late: with expiresAt 5000 the token works at 4999
    // and is refused at 5000. An entry without an integer expiry is refused too.
    if (!expires_at || !(now < *expires_at))
        return forbidden(TOKEN_EXPIRED);

    auto package_id = string_member_or(entry, "packageId", "");
    auto version = string_member_if_string(entry, "version");
    // This view points into `version`, which must stay alive and unchanged until the lookup is
    // done.
    std::optional<std::string_view> wanted_version;
    if (version)
        wanted_version = *version;
    auto record = find_installed_package(context.reads, package_id, wanted_version);
    if (!record)
        return forbidden(record.error().text());
    if (!*record)
        return forbidden(PACKAGE_NOT_INSTALLED);

    auto session_id = string_member_or(entry, "sessionId", "default");
    auto overlay_id = string_member_or(entry, "overlayId", "");
    auto cfg = string_member_or(entry, "cfg", "");
    auto theme_id = string_member_or(entry, "themeId", "");
    // Loaded before the configuration is chosen, because "joinOverlay" in it is the fallback.
    // Without a saved state the reply carries an empty object.
    Json state = Json::object();
    if (context.load_app_state) {
        if (auto loaded = context.load_app_state(session_id))
            state = std::move(*loaded);
    }
    auto config = apply_template_id(choose_config(context, session_id, overlay_id, cfg, state), theme_id);
    auto const* preview_flag = find_member(entry, "previewMode");
    bool preview = preview_flag && preview_flag->is_boolean() && preview_flag->get<bool>();
    // Read last, after every store access, so the two locks are never held together.
    std::int64_t since = 0;
    if (!preview && context.latest_join_seq)
        since = context.latest_join_seq().value_or(0);

    Json transport = preview ? Json { { "mode", "post-message" }, { "since", 0 } }
                             : Json { { "apiBaseUrl", "" }, { "mode", "poll" }, { "since", since } };
    // Rendered before the reply is built, since the reply moves `config` away.
    auto welcome_card = render_welcome_card(config);
    return json_reply(200, "OK",
        Json {
            { "config", std::move(config) },
            { "eventTransport", std::move(transport) },
            { "ok", true },
            { "package", std::move(**record) },
            { "runtimeApiVersion", RUNTIME_API_VERSION },
            { "runtimeMode", preview ? "preview" : "overlay" },
            { "session",
                Json { { "cfg", cfg }, { "overlayId", overlay_id }, { "sessionId", session_id },
                    { "themeId", theme_id } } },
            { "state", std::move(state) },
            { "token", token },
            { "welcomeCard", std::move(welcome_card) },
        });
}

}
