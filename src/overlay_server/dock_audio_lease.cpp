/*
 * Decides which dock client may play audio, by leases that clients claim and release in one locked
 * map of the context's state. A claim drops stale leases, stores or renews its own, then sorts the
 * live ones; the first in that order is the owner, and the claimer may play only if that is
 * itself. Clients have to claim again before their lease goes stale to stay in the running.
 */
#include "overlay_server/dock_audio_lease.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace vanto::overlay {

namespace {

}

Result<Json> claim_dock_audio_lease(OverlayContext const& context, Json const& body)
{
    auto client_id
        = std::string(take_chars(string_member_trimmed_or_empty(body, "clientId"), MAX_DOCK_CLIENT_ID_CHARS));
    // Refused in the reply body, not as a failed Result.
    if (client_id.empty())
        return Json { { "canPlay", false }, { "error", "missing-client-id" }, { "ok", false } };
    bool typed = body.is_object() && body.contains("clientType") && body["clientType"].is_string();
    auto requested_type = typed ? string_member_trimmed_or_empty(body, "clientType") : std::string("url");
    // Types other than "main" and "dialog" are stored as "url".
    std::string client_type = requested_type == "main" || requested_type == "dialog" ? requested_type : "url";
    // Read once, so that the lease's time, the staleness test and expiresAt agree.
    auto now = context.now_ms();

    if (!context.state.dock_audio_leases)
        return fail_message(DOCK_AUDIO_LEASE_LOCK_FAILED);
    // Running out of memory under the lock is let out once it is released, since a holder that
    // unwinds would leave the lock failed: the lease is made before, and moved in whole.
    DockAudioLease lease { client_id, client_type, now };
    std::optional<decltype(collect_client_entries(std::declval<DockAudioLeaseMap const&>(), now))> live;
    bool ran_out = false;
    {
        auto leases = TRY(context.state.dock_audio_leases->lock());
        std::erase_if(*leases,
            [&](auto const& entry) { return !seen_within(now, entry.second.last_seen_ms, DOCK_AUDIO_LEASE_FRESH_MS); });
        try {
            (*leases)[client_id] = std::move(lease);
            live = collect_client_entries(*leases, now);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    // front() needs at least one entry, which the lease stored above with the current time is
    // there to supply.
    sort_runtime_clients(*live);
    auto const& owner = live->front();
    return Json {
        { "canPlay", owner.client_id == client_id },
        { "clientId", client_id },
        { "clientType", client_type },
        { "expiresAt", now + DOCK_AUDIO_LEASE_FRESH_MS },
        { "ok", true },
        { "ownerClientId", owner.client_id },
        { "ownerClientType", owner.client_type },
    };
}

Result<Json> release_dock_audio_lease(OverlayContext const& context, Json const& body)
{
    auto client_id = string_member_trimmed_or_empty(body, "clientId");
    if (client_id.empty())
        return Json { { "ok", true } };
    if (!context.state.dock_audio_leases)
        return fail_message(DOCK_AUDIO_LEASE_LOCK_FAILED);
    {
        auto leases = TRY(context.state.dock_audio_leases->lock());
        // Erasing an id that holds no lease does nothing, so a repeated release still answers ok.
        leases->erase(client_id);
    }
    // Made once the lock is released: running out of memory there leaves it serving.
    return Json { { "ok", true } };
}

}
