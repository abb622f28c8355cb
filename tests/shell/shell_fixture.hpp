#pragma once

#include "app_context/app_context.hpp"
#include "common/clock.hpp"
#include "fakes/recording_shell.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vanto::shell_testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
using TempDir = test_support::TempDir;

// A clock that moves only when slept on or told to, and runs the actions scheduled at a
// monotonic time once a sleep passes it: the dashboard saying it is ready at a given moment.
class ScriptedClock final : public Clock {
public:
    std::int64_t unix_ms() const override
    {
        std::lock_guard lock(m_mutex);
        return m_unix_ms;
    }
    std::int64_t monotonic_ms() const override
    {
        std::lock_guard lock(m_mutex);
        return m_monotonic_ms;
    }
    void sleep_for(std::chrono::milliseconds duration) const override { advance(duration.count()); }

    void advance(std::int64_t milliseconds) const
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(m_mutex);
            m_unix_ms += milliseconds;
            m_monotonic_ms += milliseconds;
            auto end = std::stable_partition(
                m_actions.begin(), m_actions.end(), [&](auto const& action) { return action.first > m_monotonic_ms; });
            for (auto it = end; it != m_actions.end(); ++it)
                due.push_back(std::move(it->second));
            m_actions.erase(end, m_actions.end());
        }
        for (auto& action : due)
            action();
    }

    void at(std::int64_t monotonic_ms, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_actions.emplace_back(monotonic_ms, std::move(action));
    }

    void set_unix_ms(std::int64_t unix_ms)
    {
        std::lock_guard lock(m_mutex);
        m_unix_ms = unix_ms;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::int64_t m_unix_ms = 1'700'000'000'000;
    mutable std::int64_t m_monotonic_ms = 1'000;
    mutable std::vector<std::pair<std::int64_t, std::function<void()>>> m_actions;
};

inline std::shared_ptr<AppContext const> test_context()
{
    auto context = build_app_context(EmbeddedAssetTable {});
    EXPECT_TRUE(context.has_value());
    return std::make_shared<AppContext const>(std::move(*context));
}

// One application over the recording spy of the headless shell and a temporary data directory, set up like the
// program (without background workers).
struct ShellHarness {
    explicit ShellHarness(std::function<void(ShellOptions&)> adjust = {})
    {
        fs::create_directories(bin_dir());
        std::ofstream(machine_id()) << "0123456789abcdef0123456789abcdef\n";
        shell = std::make_shared<fakes::RecordingShell>(
            ShellAppInfo { "VANTO Vovodu Zozurez", "0.1.15", "com.vanto.stream-overlay" });
        options.environment = environment_from_table({
            { "VANTO_APP_DATA_DIR", data_dir().string() },
            { "XDG_DATA_HOME", (folder.path() / "xdg").string() },
            { "HOME", folder.path().string() },
        });
        options.clock = clock;
        auto id_file = machine_id();
        options.key_protection = [id_file] {
            return platform::KeyProtection({ .secret_service = nullptr, .machine_id_path = id_file, .uid = 1000 });
        };
        options.overlay_port = 0;
        options.program_dir = bin_dir();
        options.cloud_base_url = "https://cloud.test";
        options.workers = BackgroundWorkers::Skip;
        if (adjust)
            adjust(options);
    }

    fs::path data_dir() const { return folder.path() / "data"; }
    fs::path bin_dir() const { return folder.path() / "bin"; }
    fs::path machine_id() const { return folder.path() / "machine-id"; }

    // The run sequence's part before the event loop: hooks, windows, set-up.
    Result<void> start()
    {
        app = std::make_shared<ShellApp>(shell, test_context(), options);
        install_shell_hooks(app);
        TRY(create_configured_windows(*app));
        return setup_app(app);
    }

    std::shared_ptr<DesktopState> state() const { return app->state(); }

    std::vector<std::string> scripts_of(std::string_view label) const
    {
        auto window = shell->window(label);
        return window ? window->scripts : std::vector<std::string> {};
    }

    TempDir folder;
    std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
    std::shared_ptr<fakes::RecordingShell> shell;
    ShellOptions options;
    std::shared_ptr<ShellApp> app;
};

// A test over one application that has been set up before the test body runs.
struct StartedShellTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    ShellHarness harness;
};

}
