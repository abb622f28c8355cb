/*
 * Runs yt-dlp as a child process and turns what it prints into text or parsed JSON. A metadata
 * request first makes the cache folder, then builds the options and passes them to the run, which
 * tries the launchers in turn until one succeeds. Each failed launcher leaves one entry in a list,
 * which becomes the error text once the last has failed or the program is ending. Nothing is
 * remembered between calls except what lies in the cache folder.
 */
#include "song_requests/ytdlp_runner.hpp"

#include "common/process_stop.hpp"
#include "common/text.hpp"
#include "platform/child_process.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

namespace vanto::song_requests {

namespace {

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0)
            joined += separator;
        joined += parts[index];
    }
    return joined;
}

}

std::vector<YtdlpLauncher> ytdlp_launchers()
{
    std::vector<YtdlpLauncher> launchers;
    // A variable set to an empty string counts as unset, so no launcher with an empty program name
    // is tried.
    if (char const* configured = std::getenv("VANTO_YTDLP_PATH"); configured && *configured)
        launchers.push_back({ configured, {} });
    launchers.push_back({ "yt-dlp", {} });
    launchers.push_back({ "python3", { "-m", "yt_dlp" } });
    return launchers;
}

std::string ytdlp_launcher_label(YtdlpLauncher const& launcher)
{
    if (launcher.launcher_arguments.empty())
        return launcher.program;
    return launcher.program + " " + join(launcher.launcher_arguments, " ");
}

Result<std::string> run_ytdlp(std::vector<std::string> const& arguments, std::chrono::milliseconds time_limit,
    std::optional<std::filesystem::path> const& supervisor)
{
    std::vector<std::string> failures;
    for (auto const& launcher : ytdlp_launchers()) {
        std::string const label = ytdlp_launcher_label(launcher);
        // The launcher's own arguments must precede the caller's: in "python3 -m yt_dlp
        // --dump-single-json", python3 would otherwise take the yt-dlp options as its own.
        std::vector<std::string> argv { launcher.program };
        argv.insert(argv.end(), launcher.launcher_arguments.begin(), launcher.launcher_arguments.end());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The time limit starts anew for each launcher, so three launchers that all hang under the
        // 120-second metadata limit hold the caller for about 360 seconds.
        auto outcome = run_child_process(argv, { .time_limit = time_limit, .supervisor = supervisor });
        using End = ChildProcessOutcome::End;
        // Once the program is ending no further launcher is tried: the caller gets its
        // answer now, and the stop is not held up by the next yt-dlp.
        if (outcome ? outcome->end == End::Stopped : outcome.error().is(AppError::Reason::Stopped)) {
            failures.push_back(label + ": " + std::string(APPLICATION_ENDING_TEXT));
            return fail_message("yt-dlp gagal dijalankan: " + join(failures, " | "), AppError::Reason::Stopped);
        }
        if (!outcome) {
            failures.push_back(label + ": " + outcome.error().text());
            continue;
        }
        if (outcome->end == End::TimedOut) {
            failures.push_back(label + ": timed out");
            continue;
        }
        if (outcome->end == End::Exited && outcome->exit_code == 0) {
            // Status 0 is not enough: output that was cut short would pass for a whole answer, so
            // it counts as this launcher's failure.
            if (outcome->stdout_cut) {
                failures.push_back(label + ": standard output over 32 MiB");
                continue;
            }
            return utf8_lossy(outcome->standard_output);
        }
        // What yt-dlp wrote to standard error says most about the failure; the signal or exit code
        // is reported only when that is blank.
        std::string const error_text(trim_white_space(utf8_lossy(outcome->standard_error)));
        if (!error_text.empty())
            failures.push_back(fmt::format("{}: {}", label, error_text));
        else if (outcome->end == End::Signalled)
            failures.push_back(fmt::format("{} exited with status signal: {}", label, outcome->signal));
        else
            failures.push_back(fmt::format("{} exited with status exit code: {}", label, outcome->exit_code));
    }
    return fail_message("yt-dlp gagal dijalankan: " + join(failures, " | "));
}

Result<std::filesystem::path> youtube_cache_dir(std::filesystem::path const& data_dir)
{
    auto folder = data_dir / "cache" / "youtube";
    std::error_code error;
    // A folder that already exists is no error here, and the error_code form reports a failure as
    // a result instead of throwing.
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(AppError::io(error));
    return folder;
}

Result<Json> fetch_youtube_metadata(std::filesystem::path const& data_dir, std::string const& target, bool no_playlist,
    std::optional<std::filesystem::path> const& supervisor)
{
    auto const cache = TRY(youtube_cache_dir(data_dir));
    std::vector<std::string> arguments { "--dump-single-json", "--skip-download", "--cache-dir", cache.string(),
        "--no-warnings", "--socket-timeout", "12", "--retries", "1" };
    if (no_playlist)
        arguments.emplace_back("--no-playlist");
    arguments.push_back(target);
    auto const output = TRY(run_ytdlp(arguments, YTDLP_METADATA_TIME_LIMIT, supervisor));
    auto parsed = parse_json(output);
    // Output that is not JSON fails the request at once; the remaining launchers are not tried,
    // since the run itself succeeded.
    if (!parsed)
        return fail(AppError::json(parsed.error().text()));
    return std::move(parsed).value();
}

}
