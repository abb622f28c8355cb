#pragma once

#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/services.hpp"

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vanto::overlay {

// The replies of the polling routes (status, joins, messages, events) and of the routes that
// show one stored document (the dashboard state, an overlay's configuration, the song-request
// list), built once per change of what they show and shared, as immutable bytes, by every
// request that asks the same while nothing changed. Requests that arrive while a reply is
// being built wait for it instead of building it again.
class ReplyCache {
public:
    // The cached reply for the request when it is a polling or document GET or HEAD and the
    // version is known; otherwise, or when the reply cannot be shared (anything but a 200 JSON
    // reply), the reply that `build` makes. Nothing when `build` makes none.
    std::optional<OverlayResponse> answer(OverlayServices const& services, OverlayRequest const& request,
        std::function<std::optional<OverlayResponse>()> const& build);

    // The reply of a polling or document request when one is built and kept for the current
    // version; nothing otherwise. Never builds and never waits on a reply being built, so that
    // an event loop may ask: the version is read from memory, never from the database.
    std::optional<OverlayResponse> kept(OverlayServices const& services, OverlayRequest const& request);

    static bool is_polling_request(OverlayRequest const& request);
    static bool is_document_request(OverlayRequest const& request);

private:
    using SharedBody = std::shared_ptr<std::string const>;

    // The replies kept for one version of what a kind of route shows.
    struct Shelf {
        std::optional<PollVersion> version;
        std::unordered_map<std::string, std::shared_future<SharedBody>> entries;
    };

    // The shelf of the request and the version of what it shows now; nothing when the
    // request is neither kind or the version cannot be told.
    std::optional<std::pair<Shelf*, PollVersion>> shelf_for(
        OverlayServices const& services, OverlayRequest const& request);

    // Entries of other versions are dropped; an older version than the kept one is not
    // cached at all.
    std::shared_future<SharedBody> claim(
        Shelf& shelf, std::string const& key, PollVersion version, std::promise<SharedBody>& promise, bool& builder);

    std::mutex m_mutex;
    Shelf m_polls;
    Shelf m_documents;
};

// The shareable reply for a body: 200 "OK", the JSON content type, no extra headers.
OverlayResponse shared_json_reply(std::shared_ptr<std::string const> body);

}
