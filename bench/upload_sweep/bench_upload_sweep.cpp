// A small save beside a large store: 20 dashboard documents of 1.95 MB each are stored, one
// file an upload would write lies in the assets folder, then a 30-byte PUT /api/state is sent
// again and again for a little over a minute. Each such save asks for a sweep of unnamed
// uploads, which must not cost the save anything that grows with what is stored (target: under
// 50 ms), nor the program memory beyond the idle figure plus 100 MB while the sweep reads the
// documents. Time is measured against the same save before the uploaded file was there (no
// sweep has anything to decide on); memory against the bytes stored, which a sweep holding
// every document at once would hold at least.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace vanto::test_support;

namespace {

constexpr int LARGE_DOCUMENTS = 20;
constexpr std::size_t LARGE_DOCUMENT_BYTES = 1'950'000;

// A value of /proc/<pid>/status in megabytes (10^6 bytes).
std::optional<double> status_megabytes(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stod(line.substr(field.size())) * 1024 / 1e6;
    }
    return std::nullopt;
}

// Starts the peak resident figure (VmHWM) afresh from the present one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// `[{"k":1},{"k":1},...]` of about `bytes` bytes.
std::string large_document(std::size_t bytes)
{
    std::string text = "[";
    while (text.size() + 8 < bytes)
        text += R"({"k":1},)";
    text.back() = ']';
    return text;
}

std::string put_state(std::uint16_t port, std::string_view session, std::string_view body)
{
    return status_line(http_exchange(port,
        fmt::format("PUT /api/state?sid={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            session, port, body.size(), body),
        60s));
}

// The slowest of 30-byte saves made one after another, 200 ms apart, for `duration` (at least
// one), in milliseconds; nothing when one failed.
std::optional<double> slowest_small_save(std::uint16_t port, std::chrono::seconds duration)
{
    // 30 bytes, as a page's save of a nearly empty state.
    std::string const body = R"({"overlays":[],"activity":[1]})";
    double slowest = 0;
    auto const until = std::chrono::steady_clock::now() + duration;
    do {
        auto started = std::chrono::steady_clock::now();
        if (put_state(port, "small", body) != "HTTP/1.1 200 OK")
            return std::nullopt;
        slowest = std::max(
            slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return slowest;
}

int run()
{
    TempDir folder("vanto-upload-sweep-bench");
    auto data_dir = folder.path() / "data";
    auto port = reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY,
        .data_dir = data_dir,
        .port = port,
        .environment = { { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" } },
        .output = ProgramOutput::Capture });
    if (!program.wait_until_listening(60s)) {
        fmt::print(stderr, "the program did not listen:\n{}\n", program.output());
        return 1;
    }
    auto const document = large_document(LARGE_DOCUMENT_BYTES);
    for (int index = 0; index < LARGE_DOCUMENTS; ++index) {
        // A loaded machine may find the program busy for a large body a moment: asked again.
        std::string status;
        for (int attempt = 0; attempt < 10 && status != "HTTP/1.1 200 OK"; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(500ms);
            status = put_state(port, fmt::format("big{}", index), document);
        }
        if (status != "HTTP/1.1 200 OK") {
            fmt::print(stderr, "storing a large document answered {}\n{}\n", status, program.output());
            return 1;
        }
        (void)program.output();
    }
    std::this_thread::sleep_for(2s);
    auto const without_file = slowest_small_save(port, 1s);
    // Every sweep those saves asked for has had its turn.
    std::this_thread::sleep_for(3s);
    auto const idle = status_megabytes(program.pid(), "VmRSS:");

    // A file an upload writes, named by no document.
    auto uploads = data_dir / "assets" / "sounds" / "default";
    std::filesystem::create_directories(uploads);
    std::ofstream(uploads / "gift-alert-1700000000000-ding.mp3") << "ding";
    reset_peak(program.pid());
    // The sweep runs beside the saves, off their path, at most once a minute: the one these
    // saves ask for runs within a minute of the last, so saves go on for longer than that, and
    // the slowest of them and the peak both count it.
    auto const with_file = slowest_small_save(port, 65s);
    auto const peak = status_megabytes(program.pid(), "VmHWM:");
    (void)program.output();
    if (!without_file || !with_file || !idle || !peak) {
        fmt::print(stderr, "a save failed or the memory could not be read:\n{}\n", program.output());
        return 1;
    }
    fmt::print("small_save_beside_large_store: ours {:.1f} ms, anchor {:.1f} ms (the same save with no uploaded file "
               "to decide on), ratio {:.2f}\n",
        *with_file, *without_file, *without_file > 0 ? *with_file / *without_file : 0.0);
    auto const stored = LARGE_DOCUMENTS * static_cast<double>(LARGE_DOCUMENT_BYTES) / 1e6;
    fmt::print(
        "small_save_peak_memory_over_idle: ours {:.1f} MB, anchor {:.1f} MB (the documents stored, which a sweep "
        "holding them all at once would hold), ratio {:.2f} (idle {:.1f} MB, peak {:.1f} MB)\n",
        *peak - *idle, stored, (*peak - *idle) / stored, *idle, *peak);
    return 0;
}

}

int main()
{
    // The program launch and the loopback exchanges throw when the machine refuses them; the
    // benchmark then reports that instead of aborting.
    try {
        return run();
    } catch (std::exception const& error) {
        fmt::print(stderr, "the benchmark could not run: {}\n", error.what());
        return 1;
    }
}
