#pragma once

// The real overlay server on a loopback port over stand-in services, whose first build of a
// dashboard document waits for the test's word: a test drives reads, changes and the build in the
// order it names. It learns that a reader has reached the build under way from the version the
// reply cache asks for.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace vanto::test_support {

// Long enough for any machine; a build that waits this long was never let go.
inline constexpr std::chrono::seconds HELD_BUILD_LIMIT { 60 };

template<class Predicate> bool reached_within(Predicate predicate, std::chrono::milliseconds limit = HELD_BUILD_LIMIT)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

struct HeldBuildServer : ::testing::Test {
    TempDir dir;
    overlay::OverlayContext context;
    overlay::OverlayServerOptions options;
    std::unique_ptr<overlay::OverlayServer> server;
    std::uint16_t port = 0;

    // The session whose first build is held; empty holds the first build of any session.
    std::string held_session;
    // The held build signals `entered` and waits for `release`.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Builds of the dashboard document, by any route.
    std::atomic<int> builds { 0 };
    std::atomic<bool> held_once { false };
    // How often the reply cache asked for the documents' version: twice per read that reaches a
    // worker (once on the loop, once where the reply is built or shared).
    std::atomic<int> version_asks { 0 };

    HeldBuildServer()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        auto& shell = context.services.shell;
        shell.load_app_state
            = [this, load = shell.load_app_state](StoredReadPermit const& permit, OptionalText const& sid) {
                  builds.fetch_add(1);
                  bool const held = held_session.empty() || sid.value_or("") == held_session;
                  if (held && !held_once.exchange(true)) {
                      entered.set_value();
                      released.wait_for(HELD_BUILD_LIMIT);
                  }
                  return load(permit, sid);
              };
        auto& kv = context.services.kv;
        kv.version = [this, version = kv.version] {
            version_asks.fetch_add(1);
            return version();
        };
        options.port = 0;
        // A large document's read (20 times its size, as the stand-in parses it) passes only
        // alone.
        options.body_budget_bytes = 1024 * 1024;
    }

    ~HeldBuildServer() override
    {
        try {
            release.set_value();
        } catch (std::future_error const&) {
        }
    }

    void start()
    {
        server = std::make_unique<overlay::OverlayServer>(context, options);
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    // A read on a connection of its own; its reply is read once the test asks for it.
    int send_get(std::string const& target) const
    {
        int fd = connect_to(port);
        send_text(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
        return fd;
    }

    static std::string reply_of(int fd)
    {
        auto reply = read_until_closed(fd, HELD_BUILD_LIMIT);
        ::close(fd);
        return reply;
    }
};

}
