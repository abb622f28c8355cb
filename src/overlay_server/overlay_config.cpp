/*
 * Stores overlay configurations as Json records in the key-value service and reads them back.
 * Saving and reading build the key with the same function and the same fallbacks, "default" and
 * "overlay", so a record saved without those names is found by a read that omits them.
 */
#include "overlay_server/overlay_config.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vanto::overlay {

namespace {

}

std::string overlay_config_key(std::string_view sid, std::string_view overlay_id, std::string_view cfg)
{
    return sanitize_segment(sid, "default") + ":" + sanitize_segment(overlay_id, "overlay") + ":"
        + sanitize_segment(cfg, "cfg");
}

Result<Json> get_overlay_config(OverlayContext const& context, StoredReadPermit const& permit,
    std::optional<std::string> const& sid, std::optional<std::string> const& overlay_id,
    std::optional<std::string> const& cfg)
{
    auto cfg_text = cfg.value_or("");
    if (trim_white_space(cfg_text).empty())
        return Json { { "error", "missing-cfg" }, { "ok", false } };
    auto key = overlay_config_key(sid.value_or("default"), overlay_id.value_or("overlay"), cfg_text);
    auto stored = context.services.kv.get(permit, OVERLAY_CONFIG_NAMESPACE, key);
    if (!stored)
        return fail(std::move(stored).error());
    // The outer result tells whether the store could be read, the inner one whether the key
    // exists; a missing record is an ordinary reply.
    if (!*stored)
        return Json { { "error", "config-not-found" }, { "ok", false } };
    return std::move(**stored);
}

Result<Json> save_overlay_config(OverlayContext const& context, Json const& body)
{
    // A "sid" member wins by being present; "sessionId" is looked at only without it.
    bool has_sid = body.is_object() && body.contains("sid");
    auto sid = string_member_trimmed_or(body, has_sid ? "sid" : "sessionId", "default");
    auto overlay_id = string_member_trimmed_or(body, "overlayId", "overlay");
    // A save without a name gets one from the clock, such as cfg_1700000000000, which the caller
    // learns from the returned record.
    auto cfg = string_member_trimmed_or(body, "cfg", fmt::format("cfg_{}", context.now_ms()));
    Json config = body.is_object() && body.contains("config") ? body["config"] : Json::object();
    auto key = overlay_config_key(sid, overlay_id, cfg);
    Json record {
        { "cfg", cfg },
        { "config", config },
        { "ok", true },
        { "overlayId", overlay_id },
        { "sid", sid },
        { "updatedAt", context.now_ms() },
    };
    TRY(context.services.kv.put(OVERLAY_CONFIG_NAMESPACE, key, record));
    return record;
}

}
