#pragma once

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/detail/answering.hpp"
#include "overlay_server/dock_audio_lease.hpp"
#include "overlay_server/router.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

// A route context over a temporary data folder, a manual clock and the overlay server's own
// state, with stand-in services: what the route and helper tests of the overlay server share.
// Its requests name the server as their Host, and reads of stored documents are charged to a
// budget of its own, as the server charges them.
namespace vanto::overlay::test_fixture {

namespace fs = std::filesystem;

using TempDir = vanto::test_support::TempDir;

inline void write_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes a reply sends, whether held in memory or read from its file as it is written.
inline std::string sent_body(OverlayResponse const& response)
{
    if (!response.file_body)
        return std::string(response.body_bytes());
    std::string bytes(response.file_body->length, '\0');
    auto got = ::pread(
        response.file_body->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(response.file_body->offset));
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

struct OverlayFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
    OverlayOwnState own;
    OverlayContext context;
    detail::BodyBudget budget;

    OverlayFixture()
    {
        context.data_dir = dir.path();
        context.clock = clock;
        context.state = own.refs();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [c = clock] { return c->unix_ms(); }, .kv = {} });
        context.stored_document_reply = [this](OverlayRequest const& read) {
            auto outcome = charged_route(read);
            if (outcome.response)
                return std::move(*outcome.response);
            return error_reply(500, outcome.failure.value_or(""));
        };
    }

    OverlayRequest request(std::string method, std::string target, std::string body = {})
    {
        OverlayRequest r;
        r.method = std::move(method);
        r.target = target;
        auto question = target.find('?');
        r.path = percent_decode(target.substr(0, question));
        if (question != std::string::npos)
            r.query = target.substr(question + 1);
        r.body = std::move(body);
        r.headers["host"] = fmt::format("127.0.0.1:{}", context.port);
        return r;
    }

    RouteOutcome charged_route(OverlayRequest const& r)
    {
        auto charged = detail::StoredReads::charge(context, budget, r);
        if (!charged)
            return RouteOutcome::reply(std::move(charged.error()));
        return overlay_router(context, r, charged->permit);
    }

    RouteOutcome route(std::string method, std::string target, std::string body = {})
    {
        return charged_route(request(std::move(method), std::move(target), std::move(body)));
    }

    Json claim(std::string const& id, std::string const& type)
    {
        return claim_dock_audio_lease(context, Json { { "clientId", id }, { "clientType", type } }).value();
    }
};

}
