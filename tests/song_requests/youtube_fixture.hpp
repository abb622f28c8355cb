#pragma once

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vanto::song_requests::testing {

using test_support::ScopedEnv;

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A copy of the fake yt-dlp under `name` in `folder`, with its own settings file
// (shell assignments such as "FAKE_EXIT=3").
inline std::filesystem::path install_fake_ytdlp(
    std::filesystem::path const& folder, std::string const& name, std::string const& settings)
{
    auto const target = folder / name;
    std::filesystem::copy_file(VANTO_FAKE_YTDLP, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    write_text(folder / (name + ".conf"), settings);
    return target;
}

// The arguments of each run the fake logged, one list per run.
inline std::vector<std::vector<std::string>> logged_runs(std::filesystem::path const& log)
{
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(read_text(log));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--end--")
            runs.emplace_back();
        else
            runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
}

}
