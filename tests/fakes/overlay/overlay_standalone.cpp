// Runs the overlay server on its own, over stand-in services for the subsystems it calls.
// Used by the browser test and the load benchmark; the application runs the server itself.
//
//   vanto_overlay_standalone --data-dir DIR [--port N] [--assets DIR] [--messages N]
//
// Prints "port N" once it listens and runs until SIGINT or SIGTERM.

#include "common/allocator_settings.hpp"
#include "common/file_descriptor.hpp"
#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "overlay_server/static_assets.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

std::optional<std::string> read_whole_file(OpenedFile const& opened)
{
    std::string bytes(opened.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = ::read(opened.file.get(), bytes.data() + done, bytes.size() - done);
        if (got <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<EmbeddedAsset> asset_from_folder(std::filesystem::path const& root, std::string const& key)
{
    auto path = key;
    while (path.starts_with('/'))
        path.erase(0, 1);
    while (path.ends_with('/'))
        path.pop_back();
    if (path.empty())
        path = "index.html";
    for (auto const& candidate : { path, path + ".html", path + "/index.html", std::string("index.html") }) {
        if (auto opened = open_regular_file_beneath(root, candidate)) {
            if (auto bytes = read_whole_file(*opened))
                return EmbeddedAsset { .bytes = {},
                    .content_type = mime_for_path(candidate),
                    .key = "/" + candidate,
                    .shared_bytes = std::make_shared<std::string const>(std::move(*bytes)) };
        }
    }
    return std::nullopt;
}

Json sample_messages(int count, std::int64_t now)
{
    auto messages = Json::array();
    for (int i = 1; i <= count; ++i) {
        messages.push_back(Json {
            { "actions", Json { { "giftCount", 0 }, { "likeCount", 0 } } },
            { "eventType", "message" },
            { "message", fmt::format("Halo semuanya, ini pesan nomor {}", i) },
            { "nickname", fmt::format("Penonton {}", i) },
            { "profileImageUrl", "" },
            { "receivedAt", now + i },
            { "seq", i },
            { "time", now + i },
            { "username", fmt::format("penonton{}", i) },
        });
    }
    return messages;
}

}

int main(int argc, char** argv)
{
    // As the program does at its entry, so that the figures are the program's.
    vanto::keep_freed_memory_for_reuse();
    (void)std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path data_dir;
    std::filesystem::path assets;
    OverlayServerOptions options;
    options.port = 0;
    int message_count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--data-dir")
            data_dir = value;
        else if (name == "--assets")
            assets = value;
        else if (name == "--port")
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (name == "--messages")
            message_count = std::stoi(value);
    }
    if (data_dir.empty()) {
        std::fputs("usage: vanto_overlay_standalone --data-dir DIR [--port N] [--assets DIR] [--messages N]\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(data_dir);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    OverlayContext context;
    context.data_dir = data_dir;
    context.services = fakes::stand_in_services(
        { .data_dir = data_dir, .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
    if (!assets.empty()) {
        // The application serves its pages from memory, shared by every reply; so does
        // this server once a key has been read from the folder.
        auto known = std::make_shared<std::pair<std::mutex, std::map<std::string, std::optional<EmbeddedAsset>>>>();
        context.services.assets.resolve_asset = [assets, known](std::string const& key) {
            std::lock_guard lock(known->first);
            auto found = known->second.find(key);
            if (found == known->second.end())
                found = known->second.emplace(key, asset_from_folder(assets, key)).first;
            return found->second;
        };
    }
    if (message_count > 0) {
        auto reply = Json {
            { "clearSeq", 0 },
            { "eventTotals", Json { { "message", message_count } } },
            { "latestSeq", message_count },
            { "messages", sample_messages(message_count, system_clock()->unix_ms()) },
            { "status", context.services.live.get_tiktok_status().value() },
        };
        context.services.live.get_tiktok_messages
            = [reply = to_compact_json(reply)](MessagesQuery const&) -> Result<std::string> { return reply; };
    }
    // The stand-ins and the sample messages never change, so the polling replies are built
    // once and shared, as the application's are between two changes.
    context.services.live.poll_version = [] { return std::optional<PollVersion>(PollVersion {}); };

    OverlayServer server(context, options);
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "bind failed: %s\n", started.error().text().c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
