// Chat lines per second and the slowest 1 % through song-request detection with the real
// sealed store (5 % prefixed, 25 % plausible, 70 % other), once over an empty list and once
// over a list of 1,000 closed items, beside a plain std::regex prefix match over the same
// lines in the same run. A busy room sends a few hundred lines per second.
//
// Then the YouTube queue through the real overlay server on a loopback port: POST
// /api/youtube/queue answered from the track cache (warmed once with the fake yt-dlp) beside
// GET /api/youtube/queue on the same server; and one cold resolution with the installed
// yt-dlp against a loopback media server beside `yt-dlp --version` in the same run.

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/overlay/desktop_context.hpp"
#include "overlay_server/server.hpp"
#include "shell/desktop_state.hpp"
#include "shell/wiring/desktop_wiring.hpp"
#include "shell/wiring/youtube_services.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/context.hpp"
#include "song_requests/detection.hpp"
#include "song_requests/song_request_store.hpp"
#include "song_requests/youtube_resolver.hpp"
#include "song_requests/ytdlp_runner.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"
#include "store/sealed_payload.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace vanto;
using namespace vanto::song_requests;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every line is timed on its own, so the slowest 1 % is 200 samples and the p99 does not hang on a
// few slow ones.
constexpr int LINES = 20'000;
constexpr int CLOSED_ITEMS = 1'000;

// Builds the same lines in every run: the seed is fixed, and the raw generator output is reduced
// with % instead of a distribution, whose results may differ between standard libraries.
std::vector<Json> chat_lines()
{
    std::vector<std::string> const titles { "Gedung Tua", "Hati-Hati di Jalan", "Sial", "Kangen", "Lagu Untukmu" };
    std::vector<std::string> const others { "wkwkwk mantap bang!! 🔥🔥🔥", "halo",
        "dari mana kak? aku dari Surabaya, salam kenal semuanya ya", "https://example.com/promo cek bio", "🎵🎶🎵",
        "follow balik dong kak plis aku udah follow dari kemarin sore sampai sekarang" };
    std::vector<Json> lines;
    std::mt19937 random(7);
    for (int i = 0; i < LINES; ++i) {
        // The roll lies in 0..99, so 0..4 give a prefixed request, 5..29 a bare title with a
        // number behind it, and 30..99 one of the other messages.
        auto roll = static_cast<int>(random() % 100);
        std::string message;
        if (roll < 5)
            message = "req " + titles[random() % titles.size()] + " ya kak";
        else if (roll < 30)
            message = titles[random() % titles.size()] + " " + std::to_string(i % 50);
        else
            message = others[random() % others.size()];
        lines.push_back(Json { { "eventType", "message" }, { "seq", i + 1 }, { "message", message },
            { "username", fmt::format("viewer{}", i % 300) }, { "displayName", "Viewer" },
            { "avatar", "https://p16-sign.example/avatar.webp" } });
    }
    return lines;
}

// The two figures come from different clocks: the rate from the time of the whole loop,
// bookkeeping included, the p99 from the time of each body call alone.
struct Measured {
    double lines_per_second;
    double p99_microseconds;
};

// Calls `body` once per line, in order. `lines` must not be empty, since the percentile reads an
// element of `durations`. An exception from `body` ends the measurement without a result.
template<class Body> Measured measure(std::vector<Json> const& lines, Body body)
{
    std::vector<double> durations;
    // Reserved before the clock starts, so that no reallocation falls into the timed loop.
    durations.reserve(lines.size());
    auto start = Clock::now();
    for (auto const& line : lines) {
        auto before = Clock::now();
        body(line);
        durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    // Taken before the sort, which would otherwise lower the rate.
    auto total = std::chrono::duration<double>(Clock::now() - start).count();
    std::ranges::sort(durations);
    // With 20,000 durations this reads index 19,800 of the sorted values, which leaves 199 above
    // it. The integer division rounds down, so the index stays below the size for every non-empty
    // list.
    return { static_cast<double>(lines.size()) / total, durations[durations.size() * 99 / 100] };
}

// Sets up a database, its settings and a list of `closed_items` entries, then times detection
// alone: everything before the call of measure() is outside the figures. The caller passes a
// separate path for each list, so one run's stored items do not reach the other.
Measured measure_detection(fs::path const& path, std::vector<Json> const& lines, int closed_items)
{
    auto opened = store::open_database(path);
    if (!opened)
        throw std::runtime_error(opened.error().text());
    Guarded<store::Database> database(std::move(*opened), store::DATABASE_LOCK_FAILED, LockRank::Database);
    store::LocalKey key {};
    key.fill(0x5a);
    store::PayloadCipher cipher(key);
    SystemClock clock;
    store::LogSink log;
    Guarded<SongList> song_list(SongList {}, SONG_LIST_LOCK_FAILED, LockRank::SongList);
    Guarded<PendingAiComments> pending(PendingAiComments {}, "Pending AI comments lock failed.");
    // A named endpoint rather than `.groq = {}`: GCC 12's optimizer reads the braced optional
    // member as possibly uninitialised (-Wmaybe-uninitialized) in a release build.
    GroqEndpoint const groq;
    // The same app object writes the settings and the list below and then serves detection, so
    // both go through one database and one cipher.
    SongRequestApp app {
        .owner = nullptr,
        .store = store::StoreRef { .db = database, .cipher = cipher, .clock = clock, .log = log },
        .song_list = song_list,
        .pending_ai_comments = pending,
        .groq = groq,
    };
    (void)store::kv_put(app.store, SONG_REQUESTS_NAMESPACE, "settings",
        Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "gsk_bench" } });
    (void)store::write_preference(app.store, "app-rules", MAX_LIST_RULE, 100);
    // Filled in memory and saved once. With no closed items an empty list is still saved, so both
    // runs take the same path.
    SongRequestStore list;
    for (int i = 0; i < closed_items; ++i) {
        SongRequestItem item;
        item.id = fmt::format("song-request-1-{}", i + 1);
        item.title = fmt::format("Lagu Lama Nomor {}", i);
        // The lowercase form of the title above, spelled out because the item is built directly
        // here. No line from chat_lines() names one of these titles.
        item.normalizedTitle = fmt::format("lagu lama nomor {}", i);
        item.requesters.push_back(
            SongRequestRequester { "viewer", "Viewer", "https://p16-sign.example/avatar.webp", 1 });
        item.requestCount = 1;
        item.source = "prefix";
        // Odd indexes are completed and even ones skipped, so 1,000 items hold 500 of each.
        item.status = i % 2 ? "completed" : "skipped";
        item.originalComment = "req " + item.title;
        list.items.push_back(std::move(item));
    }
    // Agrees with the number in the last id: after 1,000 items that id is song-request-1-1000 and
    // seq is 1,000.
    list.seq = closed_items;
    // The lock is a temporary of this condition, so it is released before the timed detection
    // starts.
    if (!save_song_requests(app, **song_list.lock(), list))
        throw std::runtime_error("could not store the list");
    // What was detected is dropped, but a failure throws: a line that fails early would otherwise
    // count as a fast one.
    return measure(lines, [&](Json const& line) {
        auto detected = detect_song_request(app, line);
        if (!detected)
            throw std::runtime_error(detected.error().text());
    });
}

Measured measure_regex(std::vector<Json> const& lines)
{
    // Compiled once, outside the timing. A separator must follow the word, so "req Sial ya kak"
    // matches with "Sial ya kak" as the second group, while "requests" alone does not.
    std::regex const prefix(R"(^\s*(request|req)[\s:\-]+(.+)$)", std::regex::icase);
    std::size_t matched = 0;
    auto measured = measure(lines, [&](Json const& line) {
        std::smatch match;
        // A reference, so no string copy is added to the anchor's time. It relies on chat_lines()
        // giving every line a "message" string.
        auto const& message = line["message"].get_ref<std::string const&>();
        if (std::regex_match(message, match, prefix))
            ++matched;
    });
    // The prefixed lines must match. With none, the anchor would only have timed rejections and
    // the ratio would mean little.
    if (matched == 0)
        throw std::runtime_error("the anchor matched nothing");
    return measured;
}

constexpr int QUEUE_REQUESTS = 2'000;
constexpr int COLD_RESOLUTIONS = 3;

// A plain-http stand-in for YouTube's hosts: every /watch page is one small media body, every
// /vi/ still a tiny PNG.
fakes::FakeCloud media_server()
{
    return fakes::FakeCloud(
        fakes::UseTls::No, nullptr, [](fakes::FakeHttpRequest const& request) -> fakes::FakeCloudReply {
            // A prefix test, so the query string may vary, as in /watch?v=cold0 and
            // /watch?v=cold1.
            if (request.target.starts_with("/watch"))
                return { { 200, "OK", { { "Content-Type", "application/octet-stream" } },
                    std::string(64 * 1024, 'm') } };
            if (request.target.starts_with("/vi/"))
                return { { 200, "OK", { { "Content-Type", "image/png" } }, "PNG!" } };
            return { { 404, "Not Found", {}, {} } };
        });
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// program started later reads it.
void write_file(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// Requests per second of `request` (one connection each), which must answer 200.
double requests_per_second(std::uint16_t port, std::string const& request, int count)
{
    // Requests go out one after another, so the rate is the inverse of the mean round trip,
    // connecting included, and not the server's throughput under parallel load.
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto reply = test_support::http_exchange(port, request);
        // An error reply may be quicker than a real one, so anything but 200 stops the run, with
        // the reply's first line as the message.
        if (!reply.starts_with("HTTP/1.1 200 "))
            throw std::runtime_error("the overlay server answered: " + reply.substr(0, reply.find("\r\n")));
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The program's own state over a database file in `folder`, as the desktop opens it.
std::shared_ptr<DesktopState> program_state(fs::path const& folder, std::string const& name, std::uint8_t key_byte)
{
    auto database = store::open_database(folder / (name + ".db"));
    if (!database)
        throw std::runtime_error(database.error().text());
    store::LocalKey key {};
    key.fill(key_byte);
    return std::make_shared<DesktopState>(folder / (name + "-data"), std::move(*database), key);
}

// Points the program at a fake yt-dlp and the loopback media server through environment variables,
// warms the cache with one POST, then times repeated POSTs against GETs on the same server.
void bench_queue(fs::path const& folder)
{
    auto media = media_server();
    auto fake = folder / "fake-ytdlp";
    fs::copy_file(VANTO_FAKE_YTDLP, fake);
    fs::permissions(fake, fs::perms::owner_all);
    write_file(folder / "metadata.json", R"({"id":"abc","title":"Gedung Tua","uploader":"Band","duration":212})");
    write_file(folder / "fake-ytdlp.conf",
        fmt::format("FAKE_STDOUT='{}'\nFAKE_BYTES=65536\n", (folder / "metadata.json").string()));
    ::setenv("VANTO_YTDLP_PATH", fake.c_str(), 1);
    ::setenv("VANTO_YOUTUBE_ORIGIN", media.base_url().c_str(), 1);

    auto state = program_state(folder, "queue", 0x5b);
    // The store's entries under stand-ins for the groups this benchmark does not exercise.
    auto context = fakes::stand_in_desktop_context(state);
    // Must come before the server is built, because the context is moved into it.
    wiring::wire_youtube_services(context.services.songs, state, DEFAULT_OVERLAY_PORT, std::nullopt);
    overlay::OverlayServerOptions options;
    // Port 0 lets the system choose a free port, so the real one is read from the server after it
    // has started.
    options.port = 0;
    overlay::OverlayServer server(std::move(context), options);
    if (auto started = server.start(); !started)
        throw std::runtime_error(started.error().text());
    auto const port = server.port();
    // Ends with its own line break, so the GET below needs just one more to close its headers.
    auto const host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    std::string const body = R"({"url":"https://youtu.be/abc","requestedBy":"Bench"})";
    auto const post = fmt::format(
        "POST /api/youtube/queue HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", host,
        body.size(), body);
    auto const get = fmt::format("GET /api/youtube/queue HTTP/1.1\r\n{}\r\n", host);

    requests_per_second(port, post, 1); // the one cold resolution, with the fake
    // Counted after the warming request: if the media server sees even one more request during the
    // timed POSTs, they were not all answered from the cache.
    auto const asked = media.requests().size();
    auto const hits = requests_per_second(port, post, QUEUE_REQUESTS);
    if (media.requests().size() != asked)
        throw std::runtime_error("a queued repeat was no cache hit");
    auto const polls = requests_per_second(port, get, QUEUE_REQUESTS);
    // The server stops before the environment is changed. Dropping the variable matters for
    // bench_cold_resolution, which is to run the installed yt-dlp and not the fake.
    server.stop();
    ::unsetenv("VANTO_YTDLP_PATH");
    fmt::print("song_requests_queue_cache_hit: ours {:.0f} requests/s, anchor {:.0f} requests/s (GET "
               "/api/youtube/queue on the same server), ratio {:.3f}\n",
        hits, polls, hits / polls);
}

void bench_cold_resolution(fs::path const& folder)
{
    // Without a working yt-dlp this figure is skipped and the benchmark still succeeds. The call
    // also means that the program has been started once before the timed loop.
    auto const version = run_ytdlp({ "--version" }, std::chrono::seconds(60));
    if (!version) {
        std::fprintf(stderr, "song_requests_cold_resolution: skipped, yt-dlp cannot be started: %s\n",
            version.error().text().c_str());
        return;
    }
    auto media = media_server();
    auto state = program_state(folder, "cold", 0x5c);
    // Both origins are the loopback server, so the pages and the stills are asked for there.
    YoutubeResolver const resolver {
        .data_dir = state->data_dir,
        .store = state->store(),
        .overlay_port = DEFAULT_OVERLAY_PORT,
        .web_origin = media.base_url(),
        .image_origin = media.base_url(),
    };
    double resolving = 0;
    double starting = 0;
    for (int i = 0; i < COLD_RESOLUTIONS; ++i) {
        // Each round resolves a new id (cold0, cold1, cold2), so no earlier round can have cached
        // it. The anchor runs in the same round, so a change in the machine's load tends to touch
        // both.
        auto before = Clock::now();
        auto track
            = resolve_youtube_audio(resolver, { { "url", fmt::format("{}/watch?v=cold{}", media.base_url(), i) } });
        if (!track)
            throw std::runtime_error(track.error().text());
        resolving += std::chrono::duration<double, std::milli>(Clock::now() - before).count();
        before = Clock::now();
        if (!run_ytdlp({ "--version" }, std::chrono::seconds(60)))
            throw std::runtime_error("yt-dlp --version failed");
        starting += std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    }
    // The ratio of the sums equals the ratio of the means: 3,000 ms against 1,500 ms over three
    // rounds prints 1000, 500 and 2.00.
    fmt::print("song_requests_cold_resolution: ours {:.0f} ms, anchor {:.0f} ms (yt-dlp --version), ratio {:.2f}\n",
        resolving / COLD_RESOLUTIONS, starting / COLD_RESOLUTIONS, resolving / starting);
}

// The two ratios read in opposite directions: above 1 means faster than the regex for lines per
// second, but slower for the p99.
void print(char const* name, Measured ours, Measured anchor)
{
    fmt::print("{}: ours {:.0f} lines/s, anchor {:.0f} lines/s (std::regex prefix match), ratio {:.4f}\n", name,
        ours.lines_per_second, anchor.lines_per_second, ours.lines_per_second / anchor.lines_per_second);
    fmt::print("{}_p99: ours {:.1f} us, anchor {:.1f} us (std::regex prefix match), ratio {:.1f}\n", name,
        ours.p99_microseconds, anchor.p99_microseconds, ours.p99_microseconds / anchor.p99_microseconds);
}

}

int main()
{
    // A random suffix keeps runs at the same time out of each other's folders.
    std::random_device random;
    auto folder = fs::temp_directory_path() / fmt::format("vanto-bench-songs-{}", random());
    fs::create_directories(folder);
    int status = 0;
    try {
        auto lines = chat_lines();
        // Measured once and used as the anchor for both list sizes.
        auto anchor = measure_regex(lines);
        print("song_requests_detection_empty_list", measure_detection(folder / "empty.db", lines, 0), anchor);
        print("song_requests_detection_1000_closed", measure_detection(folder / "closed.db", lines, CLOSED_ITEMS),
            anchor);
        // Loopback only: no proxy of the machine may stand between.
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Runs before the cold resolution, which needs the yt-dlp override removed at its end. If
        // it throws, the cold resolution is not reached.
        bench_queue(folder);
        bench_cold_resolution(folder);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "bench_song_requests: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    // Also reached after a failure, since the exception is caught above. The error_code overload
    // reports a failed removal without throwing, so it does not change the exit status.
    fs::remove_all(folder, ignored);
    return status;
}
