/*
 * Checks how yt-dlp is launched, fed its arguments, limited in time and reported on failure, with
 * fake programs standing in for the real one. Launchers are tried in a fixed order: the path in
 * VANTO_YTDLP_PATH, then yt-dlp from PATH, then python3 -m yt_dlp. A test installs fakes whose
 * settings pick the output, exit code, delay or log file, calls run_ytdlp or
 * fetch_youtube_metadata, and compares the result with the expected text or the logged arguments.
 * The environment variables are shared by the whole process, so the fixture holds them in scoped
 * objects.
 */
#include "common/process_stop.hpp"
#include "song_requests/youtube_fixture.hpp"
#include "song_requests/ytdlp_runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace vanto::song_requests {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

std::string const NOT_FOUND = "No such file or directory (os error 2)";

// Every test gets an empty PATH folder of its own, so the machine's own yt-dlp and python3
// never answer unless a test puts a fake there.
class YtdlpRunnerTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and it is destroyed last,
    // after both environment overrides.
    test_support::TempDir root { "vanto-ytdlp" };
    std::filesystem::path bin = root.path() / "bin";
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path log = root.path() / "argv.log";
    // Optional, so that SetUp can fill it once the folder exists and a test can replace an
    // override midway.
    std::optional<ScopedEnv> path_env;
    std::optional<ScopedEnv> configured_env;

    void SetUp() override
    {
        std::filesystem::create_directories(bin);
        path_env.emplace("PATH", bin.string());
        configured_env.emplace("VANTO_YTDLP_PATH", std::nullopt);
    }

    // Puts the fake in the root folder, not in bin, so a PATH lookup still finds nothing and the
    // later launchers keep failing with NOT_FOUND. The returned path is the name that error texts
    // give this launcher.
    std::filesystem::path configure(std::string const& settings)
    {
        auto const fake = install_fake_ytdlp(root.path(), "configured-ytdlp", settings);
        configured_env.emplace("VANTO_YTDLP_PATH", fake.string());
        return fake;
    }
};

TEST_F(YtdlpRunnerTest, MetadataRunPassesTheExactArgumentsAndParsesTheDocument)
{
    write_text(root.path() / "out.json", "{\"id\":\"abc\",\"title\":\"Gedung Tua\"}\n");
    configure("FAKE_LOG='" + log.string() + "'\nFAKE_STDOUT='" + (root.path() / "out.json").string() + "'\n");

    auto const video = fetch_youtube_metadata(data, "https://www.youtube.com/watch?v=abc", true);
    ASSERT_TRUE(video.has_value()) << video.error().text();
    EXPECT_EQ((*video)["title"], "Gedung Tua");
    // The shell characters must reach the program as plain text inside one argument; a shell in
    // between would split or expand them.
    auto const search = fetch_youtube_metadata(data, "ytsearch8:gedung tua; rm -rf ~ $(id)", false);
    ASSERT_TRUE(search.has_value()) << search.error().text();

    // SetUp creates only bin, so this folder exists only if fetching the metadata made it.
    auto const cache = (data / "cache" / "youtube").string();
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    Strings const common { "--dump-single-json", "--skip-download", "--cache-dir", cache, "--no-warnings",
        "--socket-timeout", "12", "--retries", "1" };
    // The third parameter of fetch_youtube_metadata decides on --no-playlist, which sits between
    // the common options and the address.
    Strings with_flag = common;
    with_flag.insert(with_flag.end(), { "--no-playlist", "https://www.youtube.com/watch?v=abc" });
    Strings without_flag = common;
    without_flag.push_back("ytsearch8:gedung tua; rm -rf ~ $(id)");
    EXPECT_EQ(logged_runs(log), (std::vector<Strings> { with_flag, without_flag }));
}

// Covers three forms of failure: a silent exit gives the status, stderr output replaces the status
// and is trimmed ("  ERROR: boom\n\n" becomes "ERROR: boom"), and a missing program gives the
// system error.
TEST_F(YtdlpRunnerTest, EveryFailedLauncherIsNamedInOrder)
{
    auto const configured = configure("FAKE_EXIT=3\n");
    install_fake_ytdlp(bin, "yt-dlp", "FAKE_STDERR='  ERROR: boom\n\n'\nFAKE_EXIT=1\n");

    auto const result = run_ytdlp({ "--version" }, std::chrono::seconds(30));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
        "yt-dlp gagal dijalankan: " + configured.string()
            + " exited with status exit code: 3 | yt-dlp: ERROR: boom | python3 -m yt_dlp: " + NOT_FOUND);
}

TEST_F(YtdlpRunnerTest, NothingStartsAndASignalIsNamed)
{
    // With no configured path, that launcher is left out of the message altogether, so two entries
    // remain instead of three.
    auto const nothing = run_ytdlp({ "--version" }, std::chrono::seconds(30));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(
        nothing.error().text(), "yt-dlp gagal dijalankan: yt-dlp: " + NOT_FOUND + " | python3 -m yt_dlp: " + NOT_FOUND);

    // $$ is the process id of the fake's own shell, so it kills itself with signal 9 and leaves no
    // exit code to report.
    auto const configured = configure("kill -KILL $$\n");
    auto const killed = run_ytdlp({ "--version" }, std::chrono::seconds(30));
    ASSERT_FALSE(killed.has_value());
    EXPECT_TRUE(killed.error().text().starts_with(
        "yt-dlp gagal dijalankan: " + configured.string() + " exited with status signal: 9 | yt-dlp: "))
        << killed.error().text();
}

TEST_F(YtdlpRunnerTest, ALaterLauncherThatSucceedsDropsTheEarlierFailures)
{
    install_fake_ytdlp(bin, "yt-dlp", "FAKE_STDERR=broken\nFAKE_EXIT=2\n");
    write_text(root.path() / "out.txt", "2023.03.04\n");
    // Only this fake writes the log, so the single logged run shows the -m yt_dlp prefix placed
    // before the caller's arguments.
    install_fake_ytdlp(
        bin, "python3", "FAKE_LOG='" + log.string() + "'\nFAKE_STDOUT='" + (root.path() / "out.txt").string() + "'\n");

    auto const result = run_ytdlp({ "--version" }, std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, "2023.03.04\n");
    EXPECT_EQ(logged_runs(log), (std::vector<Strings> { { "-m", "yt_dlp", "--version" } }));
}

TEST_F(YtdlpRunnerTest, OutputIsDecodedAndParsedStrictly)
{
    struct Case {
        std::string output;
        // Left empty where the runner's raw text is not checked, only whether it parses.
        std::optional<std::string> runner_answer;
        bool parses;
    };
    // Spaces around the document are accepted, but text after it is not. In the last case the
    // valid bytes C3 A9 stay, while the lone FF becomes EF BF BD, the UTF-8 form of U+FFFD.
    std::vector<Case> const cases {
        { "", "", false },
        { "{\"a\":1}\n", "{\"a\":1}\n", true },
        { "  {\"a\":1}  \n", std::nullopt, true },
        { "{\"a\":1} trailing", std::nullopt, false },
        { "caf\xC3\xA9 \xFF!", "caf\xC3\xA9 \xEF\xBF\xBD!", false },
    };
    auto const out = root.path() / "out.txt";
    configure("FAKE_STDOUT='" + out.string() + "'\n");
    for (auto const& entry : cases) {
        // The fake is configured once with this path, so rewriting the file changes what both
        // calls below receive.
        write_text(out, entry.output);
        auto const raw = run_ytdlp({}, std::chrono::seconds(30));
        ASSERT_TRUE(raw.has_value()) << raw.error().text();
        if (entry.runner_answer) {
            EXPECT_EQ(*raw, *entry.runner_answer);
        }
        auto const parsed = fetch_youtube_metadata(data, "x", true);
        EXPECT_EQ(parsed.has_value(), entry.parses) << entry.output;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().text().empty());
            // Launcher failures begin with "yt-dlp", so this shows that the error came from
            // parsing and not from starting the program.
            EXPECT_FALSE(parsed.error().text().starts_with("yt-dlp")) << parsed.error().text();
        }
    }
}

TEST_F(YtdlpRunnerTest, ARunOverItsTimeLimitIsKilledAndNamed)
{
    auto const configured = configure("FAKE_SLEEP=30\n");
    auto const started = std::chrono::steady_clock::now();
    auto const result = run_ytdlp({ "--version" }, std::chrono::milliseconds(300));
    // Ten seconds is far above the 300 ms limit but below the fake's 30 second sleep, so waiting
    // for the fake to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(result.has_value());
    // A timeout does not end the search: the two remaining launchers are still tried and named.
    EXPECT_EQ(result.error().text(),
        "yt-dlp gagal dijalankan: " + configured.string() + ": timed out | yt-dlp: " + NOT_FOUND
            + " | python3 -m yt_dlp: " + NOT_FOUND);
}

// The program's stop is a latch of the whole process, so the run happens in a forked copy
// of this test that requests it (a death test), and reports what it saw by its exit code.
TEST_F(YtdlpRunnerTest, OnceTheProgramStopsTheRunEndsAndNoFurtherLauncherIsTried)
{
    auto const configured = configure("FAKE_LOG='" + log.string() + "'\nFAKE_SLEEP=30\n");
    // This fake would succeed and add a second log entry, so trying it after the stop would show
    // up in the run count.
    install_fake_ytdlp(bin, "yt-dlp", "FAKE_LOG='" + log.string() + "'\n");
    auto const run = [&] {
        std::thread stopper([&] {
            // Waits until the first launcher has logged its start, so the stop arrives during a
            // run and not before it. After 500 waits of 10 ms, about 5 seconds, it asks for the
            // stop anyway.
            for (int attempt = 0; attempt < 500 && logged_runs(log).empty(); ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            request_process_stop();
        });
        auto const started = std::chrono::steady_clock::now();
        auto const result = run_ytdlp({ "--version" }, std::chrono::seconds(60));
        stopper.join();
        auto const expected = "yt-dlp gagal dijalankan: " + configured.string() + ": the application is ending";
        // Below both the 30 second sleep and the 60 second limit, so only the stop can explain an
        // end this early.
        bool const quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(10);
        bool const stopped = !result && result.error().is(AppError::Reason::Stopped);
        bool const named = !result && result.error().text() == expected;
        auto const runs = logged_runs(log).size();
        std::fprintf(stderr, "quick %d stopped %d named %d runs %zu: %s\n", quick, stopped, named, runs,
            result ? "no error" : result.error().text().c_str());
        std::exit(quick && stopped && named && runs == 1 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(YtdlpRunnerTest, FloodedPipesAndDescriptors)
{
    auto const fds = root.path() / "fds.txt";
    // 1048576 bytes is far more than a Linux pipe holds by default (64 KiB), so the output must be
    // read while the program runs; otherwise its writes would block until the time limit.
    configure("FAKE_FLOOD=1048576\nFAKE_FDS='" + fds.string() + "'\n");
    auto const result = run_ytdlp({}, std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->size(), 1048576u);
    // The settings file is open while the shell reads it; nothing of the parent's is.
    auto const listed = read_text(fds);
    for (auto const& line : Strings { "0\n", "1\n", "2\n" })
        EXPECT_NE(listed.find(line), std::string::npos) << listed;
    // The three standard descriptors take 6 bytes, two per line, which leaves room for at most
    // three more single-digit ones.
    EXPECT_LE(listed.size(), 12u) << listed;
}

}
}
