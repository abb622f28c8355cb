// Chat lines per second and the slowest 1 % through song-request detection with the real
// sealed store (5 % prefixed, 25 % plausible, 70 % other), once over an empty list and once
// over a list of 1,000 closed items, beside a plain std::regex prefix match over the same
// lines in the same run. A busy room sends a few hundred lines per second.

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/context.hpp"
#include "song_requests/detection.hpp"
#include "song_requests/song_request_store.hpp"
#include "store/database.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"
#include "store/sealed_payload.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace vanto;
using namespace vanto::song_requests;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LINES = 20'000;
constexpr int CLOSED_ITEMS = 1'000;

std::vector<Json> chat_lines()
{
    std::vector<std::string> const titles { "Gedung Tua", "Hati-Hati di Jalan", "Sial", "Kangen", "Lagu Untukmu" };
    std::vector<std::string> const others { "wkwkwk mantap bang!! 🔥🔥🔥", "halo", "dari mana kak? aku dari Surabaya, salam kenal semuanya ya",
        "https://example.com/promo cek bio", "🎵🎶🎵", "follow balik dong kak plis aku udah follow dari kemarin sore sampai sekarang" };
    std::vector<Json> lines;
    std::mt19937 random(7);
    for (int i = 0; i < LINES; ++i) {
        auto roll = static_cast<int>(random() % 100);
        std::string message;
        if (roll < 5)
            message = "req " + titles[random() % titles.size()] + " ya kak";
        else if (roll < 30)
            message = titles[random() % titles.size()] + " " + std::to_string(i % 50);
        else
            message = others[random() % others.size()];
        lines.push_back(Json { { "eventType", "message" }, { "seq", i + 1 }, { "message", message }, { "username", fmt::format("viewer{}", i % 300) },
            { "displayName", "Viewer" }, { "avatar", "https://p16-sign.example/avatar.webp" } });
    }
    return lines;
}

struct Measured {
    double lines_per_second;
    double p99_microseconds;
};

template<class Body> Measured measure(std::vector<Json> const& lines, Body body)
{
    std::vector<double> durations;
    durations.reserve(lines.size());
    auto start = Clock::now();
    for (auto const& line : lines) {
        auto before = Clock::now();
        body(line);
        durations.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    auto total = std::chrono::duration<double>(Clock::now() - start).count();
    std::ranges::sort(durations);
    return { static_cast<double>(lines.size()) / total, durations[durations.size() * 99 / 100] };
}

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
    SongRequestApp app {
        .owner = nullptr,
        .store = store::StoreRef { .db = database, .cipher = cipher, .clock = clock, .log = log },
        .song_list = song_list,
        .pending_ai_comments = pending,
        .groq = {},
    };
    (void)store::kv_put(app.store, SONG_REQUESTS_NAMESPACE, "settings", Json { { "enabled", true }, { "smartAiEnabled", true }, { "groqApiKey", "gsk_bench" } });
    (void)store::write_preference(app.store, "app-rules", MAX_LIST_RULE, 100);
    SongRequestStore list;
    for (int i = 0; i < closed_items; ++i) {
        SongRequestItem item;
        item.id = fmt::format("song-request-1-{}", i + 1);
        item.title = fmt::format("Lagu Lama Nomor {}", i);
        item.normalizedTitle = fmt::format("lagu lama nomor {}", i);
        item.requesters.push_back(SongRequestRequester { "viewer", "Viewer", "https://p16-sign.example/avatar.webp", 1 });
        item.requestCount = 1;
        item.source = "prefix";
        item.status = i % 2 ? "completed" : "skipped";
        item.originalComment = "req " + item.title;
        list.items.push_back(std::move(item));
    }
    list.seq = closed_items;
    if (!save_song_requests(app, **song_list.lock(), list))
        throw std::runtime_error("could not store the list");
    return measure(lines, [&](Json const& line) {
        auto detected = detect_song_request(app, line);
        if (!detected)
            throw std::runtime_error(detected.error().text());
    });
}

Measured measure_regex(std::vector<Json> const& lines)
{
    std::regex const prefix(R"(^\s*(request|req)[\s:\-]+(.+)$)", std::regex::icase);
    std::size_t matched = 0;
    auto measured = measure(lines, [&](Json const& line) {
        std::smatch match;
        auto const& message = line["message"].get_ref<std::string const&>();
        if (std::regex_match(message, match, prefix))
            ++matched;
    });
    if (matched == 0)
        throw std::runtime_error("the anchor matched nothing");
    return measured;
}

void print(char const* name, Measured ours, Measured anchor)
{
    fmt::print("{}: ours {:.0f} lines/s, anchor {:.0f} lines/s (std::regex prefix match), ratio {:.4f}\n", name, ours.lines_per_second,
        anchor.lines_per_second, ours.lines_per_second / anchor.lines_per_second);
    fmt::print("{}_p99: ours {:.1f} us, anchor {:.1f} us (std::regex prefix match), ratio {:.1f}\n", name, ours.p99_microseconds, anchor.p99_microseconds,
        ours.p99_microseconds / anchor.p99_microseconds);
}

}

int main()
{
    std::random_device random;
    auto folder = fs::temp_directory_path() / fmt::format("vanto-bench-songs-{}", random());
    fs::create_directories(folder);
    int status = 0;
    try {
        auto lines = chat_lines();
        auto anchor = measure_regex(lines);
        print("song_requests_detection_empty_list", measure_detection(folder / "empty.db", lines, 0), anchor);
        print("song_requests_detection_1000_closed", measure_detection(folder / "closed.db", lines, CLOSED_ITEMS), anchor);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "bench_song_requests: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
