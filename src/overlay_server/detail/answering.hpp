#pragma once

#include "overlay_server/context.hpp"
#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/detail/peer_addresses.hpp"
#include "overlay_server/reply_cache.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

// What a complete request is answered with, and where that answer is worked out.
namespace vanto::overlay::detail {

// Kinds of handler work, each on a pool of its own, so that one kind that waits on a slow or
// silent peer fills only its own pool and never holds up the others.
enum class WorkKind : std::uint8_t {
    Local,
    SoundProxy,
    Cloud,
    LiveConnection,
    // A share of the local pool's threads.
    TestEvent,
};
inline constexpr std::size_t WORK_KINDS = 5;

// Which pool a request's handler runs on: the routes that wait on a remote peer (a sound
// download, the product cloud, the live service's connection) each have their own, and test
// events, which wait for their commit while another process may hold the database file, a
// share of the local pool's.
WorkKind work_kind(OverlayRequest const& request);

// Requests answered from memory alone (the pages of the embedded assets, OPTIONS), which the
// loop that read them answers itself instead of handing them to a worker. Nothing a loop
// answers reads the database or waits on a lock that database work holds: a write of ours
// kept waiting by another process would otherwise stall every page and poll of the loop.
bool answered_quickly(OverlayRequest const& request);

// The reply the reply cache keeps for a polling or document request at the current version, with the
// client recorded; nothing when none is kept, and a worker then builds it. A loop answers
// with it at once.
std::optional<OverlayResponse> kept_overlay_reply(
    OverlayContext const& context, ReplyCache& replies, PeerAddresses const& addresses, OverlayRequest const& request);

// Records the client, then routes the request (the polling and document routes through the
// reply cache). A read of a stored document draws on the readers' share of `budget` by what it
// holds once read, only when it builds the reply: those that wait for a build under way share
// its reply and are charged nothing more. One that finds no room waits its turn, and is answered
// busy when its wait ends without one. An operation
// that throws answers a fixed 500 under /api/ and is logged; one that runs out of memory throws
// std::bad_alloc on, to be answered busy.
OverlayResponse build_overlay_reply(OverlayContext const& context, ReplyCache& replies, BodyBudget& budget,
    PeerAddresses const& addresses, OverlayRequest const& request);

// The reply to `request` as build_overlay_reply makes it, without recording the client: what
// the server gives a route that reads another route's reply (OverlayContext::stored_document_reply).
OverlayResponse shared_overlay_reply(
    OverlayContext const& context, ReplyCache& replies, BodyBudget& budget, OverlayRequest const& request);

// The one way to a read of a stored document: the origin gate admits the request, then the
// readers' share of `budget` is charged what the read holds (waiting its turn as
// BodyBudget::take_read does), and only then is the permit made that the read's operations ask
// for (StoredReadPermit). What the route reads is the route table's to say.
class StoredReads {
public:
    struct Charged {
        // Held while the reply is built.
        BodyBudget::Lease lease;
        // None for a route that reads no stored document.
        std::optional<StoredReadPermit> permit;
    };
    // The gate's refusal, or the busy reply when the budget has no room in time, instead.
    static std::expected<Charged, OverlayResponse> charge(
        OverlayContext const& context, BodyBudget& budget, OverlayRequest const& request);
};

// 503 "overlay-server-busy": every handler slot or connection place is taken.
OverlayResponse overlay_busy_reply();

// 503 "the application is ending": the answer to every request still waiting when the
// server stops.
OverlayResponse ending_reply();

// The "error" of the 503 when the pool of a request's kind of outside work is full.
inline constexpr std::string_view OUTSIDE_WORK_BUSY = "busy";

}
