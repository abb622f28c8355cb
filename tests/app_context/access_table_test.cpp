#include "app_context/access_table.hpp"
#include "app_context/permissions.hpp"
#include "fakes/recording_shell.hpp"
#include "platform/shell/shell_operations.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using namespace vanto;

namespace {

enum class Outcome { Admitted, NotAllowed, NotFound };

WindowSettings hidden_window(std::string label)
{
    WindowSettings settings;
    settings.label = std::move(label);
    settings.visible = false;
    return settings;
}

bool dev_admitted() { return BUILD_DEVELOPMENT_ORIGIN == DevelopmentOrigin::Admit; }

std::shared_ptr<CommandAccessTable const> program_table(DevelopmentOrigin development = BUILD_DEVELOPMENT_ORIGIN)
{
    auto table = build_command_access_table(application_access_grant(development), permission_manifests());
    EXPECT_TRUE(table) << (table ? "" : table.error().text());
    return std::make_shared<CommandAccessTable const>(std::move(*table));
}

// A shell with the program's access table and a dispatcher that, like the command layer,
// knows every application command except uninstall_overlay_package.
struct ShellWithTable {
    fakes::RecordingShell shell { { "VANTO Vovodu Zozurez", "0.1.15", "com.vanto.stream-overlay" } };

    ShellWithTable()
    {
        shell.set_access_check(make_access_check(program_table()));
        shell.set_command_handler([](CommandCall const& call, CommandResponder const& responder) {
            if (call.command == "uninstall_overlay_package"
                || std::ranges::find(APP_COMMANDS, std::string_view(call.command)) == APP_COMMANDS.end())
                return CommandHandled::No;
            responder.resolve("ran " + call.command);
            return CommandHandled::Yes;
        });
    }

    Outcome call(std::string const& label, std::string const& url, std::string const& command)
    {
        if (!shell.has_window(label)) {
            EXPECT_TRUE(shell.create_window(hidden_window(label)));
        }
        EXPECT_TRUE(shell.navigate(label, url));
        auto reply = shell.invoke_command(label, command);
        if (reply)
            return Outcome::Admitted;
        if (reply.error() == command_not_allowed_text(command))
            return Outcome::NotAllowed;
        EXPECT_EQ(reply.error(), command_not_found_text(command));
        return Outcome::NotFound;
    }
};

constexpr char const* APP_PAGE = "vanto://localhost/tiktok.html";
constexpr char const* DOCK_PAGE = "vanto://localhost/dock-dialog.html";

}

TEST(CommandAccess, WindowOriginAndCommandDecideTheCall)
{
    auto dev = dev_admitted() ? Outcome::Admitted : Outcome::NotAllowed;
    struct Case {
        char const* label;
        char const* url;
        char const* command;
        Outcome outcome;
    };
    std::initializer_list<Case> cases = {
        // The application's own pages in its windows.
        { "main", APP_PAGE, "get_app_state", Outcome::Admitted },
        { "main", APP_PAGE, "notify_dashboard_ready", Outcome::Admitted },
        { "main", APP_PAGE, "notify_dashboard_heartbeat", Outcome::Admitted },
        { "dock-control", DOCK_PAGE, "save_app_state", Outcome::Admitted },
        { "dock-control", DOCK_PAGE, "patch_app_state", Outcome::Admitted },
        { "main", APP_PAGE, "get_app_state_kept", Outcome::Admitted },
        { "splashscreen", "file:///tmp/data/splashscreen/splashscreen.html", "patch_app_state", Outcome::NotAllowed },
        { "main", APP_PAGE, "uninstall_overlay_package", Outcome::NotFound },
        { "main", APP_PAGE, "get_app_statee", Outcome::NotAllowed },
        { "main", APP_PAGE, "Get_app_state", Outcome::NotAllowed },
        // Labels match whole and case-sensitively.
        { "Main", APP_PAGE, "get_app_state", Outcome::NotAllowed },
        { "main2", APP_PAGE, "get_app_state", Outcome::NotAllowed },
        { "mai", APP_PAGE, "get_app_state", Outcome::NotAllowed },
        { "DOCK-CONTROL", DOCK_PAGE, "get_app_state", Outcome::NotAllowed },
        { "splashscreen-2", APP_PAGE, "get_app_state", Outcome::NotAllowed },
        // The splash page is a file of the data directory: no origin admits it.
        { "splashscreen", "file:///tmp/data/splashscreen/splashscreen.html", "get_app_state", Outcome::NotAllowed },
        { "splashscreen", "file:///tmp/data/splashscreen/splashscreen.html", "notify_dashboard_ready",
            Outcome::NotAllowed },
        // The overlay server's pages shown inside a window.
        { "dock-control", "http://127.0.0.1:18991/dock-control?dock=dialog&_=abc", "get_app_state", Outcome::Admitted },
        { "main", "http://localhost:18991/overlay/chat", "get_tiktok_messages", Outcome::Admitted },
        { "main", "http://vanto.localhost:18991/overlays", "get_app_state", Outcome::Admitted },
        { "main", "http://127.0.0.1:18992/dock-control", "get_app_state", Outcome::NotAllowed },
        { "main", "https://127.0.0.1:18991/dock-control", "get_app_state", Outcome::NotAllowed },
        { "main", "http://127.0.0.1/dock-control", "get_app_state", Outcome::NotAllowed },
        // The development front end: debug builds only, that port and scheme only.
        { "main", "http://localhost:3000/", "get_app_state", dev },
        { "main", "http://localhost:3000/deep/path?query=1#fragment", "open_dock_control", dev },
        { "main", "http://localhost:3001/", "get_app_state", Outcome::NotAllowed },
        { "main", "https://localhost:3000/", "get_app_state", Outcome::NotAllowed },
        { "main", "http://localhost:3000@evil.example/", "get_app_state", Outcome::NotAllowed },
        // Outside pages, and look-alikes of the shell's own origin.
        { "main", "https://example.com/", "get_app_state", Outcome::NotAllowed },
        { "main", "https://example.com/", "begin_asset_upload", Outcome::NotAllowed },
        { "main", "http://127.0.0.1:18992/dock-control", "send_asset_piece", Outcome::NotAllowed },
        { "main", "vanto://localhost.example/tiktok.html", "cancel_asset_upload", Outcome::NotAllowed },
        { "main", "http://vanto.localhost/tiktok.html", "get_app_state", Outcome::NotAllowed },
        { "main", "vanto://localhost.example/tiktok.html", "get_app_state", Outcome::NotAllowed },
        { "main", "vanto://localhost:8080/tiktok.html", "get_app_state", Outcome::NotAllowed },
        // The shell's own operations: granted ones run, every other one is closed.
        { "main", APP_PAGE, "shell:app|name", Outcome::Admitted },
        { "main", APP_PAGE, "shell:window|close", Outcome::NotAllowed },
        { "main", APP_PAGE, "shell:window|hide", Outcome::NotAllowed },
        { "main", APP_PAGE, "shell:process|spawn", Outcome::NotAllowed },
        { "Main", APP_PAGE, "shell:app|version", Outcome::NotAllowed },
    };

    ShellWithTable fixture;
    for (auto const& [label, url, command, outcome] : cases)
        EXPECT_EQ(fixture.call(label, url, command), outcome) << label << " " << url << " " << command;
}

TEST(CommandAccess, EveryKeyIsAdmittedForTheAppPagesAndRefusedForTheSplash)
{
    ShellWithTable fixture;
    auto table = program_table();
    ASSERT_TRUE(fixture.shell.create_window(hidden_window("main")));
    ASSERT_TRUE(fixture.shell.create_window(hidden_window("splashscreen")));
    for (auto const& [key, contexts] : table->allowed_commands()) {
        CommandCall call { key, Json::object(), "main", "main", page_origin_of(APP_PAGE) };
        EXPECT_TRUE(check_command_access(*table, call)) << key;
        call.window_label = call.webview_label = "splashscreen";
        call.origin
            = page_origin_of("file:///home/user/.local/share/VANTO%20Vovodu%20Zozurez/splashscreen/splashscreen.html");
        EXPECT_FALSE(check_command_access(*table, call)) << key;
    }
}

TEST(CommandAccess, TheDevelopmentOriginIsAGrantOfDebugBuildsOnly)
{
    CommandCall call { "get_app_state", Json::object(), "main", "main",
        page_origin_of("http://localhost:3000/tiktok") };
    EXPECT_TRUE(check_command_access(*program_table(DevelopmentOrigin::Admit), call));
    EXPECT_FALSE(check_command_access(*program_table(DevelopmentOrigin::Refuse), call));
#ifdef NDEBUG
    EXPECT_EQ(BUILD_DEVELOPMENT_ORIGIN, DevelopmentOrigin::Refuse);
#endif
}

TEST(CommandAccess, TheOriginIsTheWindowsTopLevelPage)
{
    ShellWithTable fixture;
    EXPECT_EQ(fixture.call("main", APP_PAGE, "get_app_state"), Outcome::Admitted);
    // The same window after its page went elsewhere: its calls now come from that page.
    EXPECT_EQ(fixture.call("main", "https://example.com/", "get_app_state"), Outcome::NotAllowed);
}

TEST(CommandAccess, GrantedShellOperationsAnswerFromTheShell)
{
    ShellWithTable fixture;
    ASSERT_TRUE(fixture.shell.create_window(hidden_window("main")));
    EXPECT_EQ(fixture.shell.invoke_command("main", "shell:app|name"), CommandReply("VANTO Vovodu Zozurez"));
    EXPECT_EQ(fixture.shell.invoke_command("main", "shell:app|version"), CommandReply("0.1.15"));
    EXPECT_EQ(fixture.shell.invoke_command("main", "shell:app|identifier"), CommandReply("com.vanto.stream-overlay"));
    auto listener = fixture.shell.invoke_command("main", "shell:event|listen", { { "event", "vanto:tiktok-message" } });
    ASSERT_TRUE(listener);
    EXPECT_TRUE(fixture.shell.invoke_command(
        "main", "shell:event|unlisten", { { "event", "vanto:tiktok-message" }, { "eventId", *listener } }));
    EXPECT_TRUE(fixture.shell.invoke_command("main", "shell:process|open", { { "url", "https://example.com/help" } }));
    EXPECT_FALSE(fixture.shell.invoke_command("main", "shell:process|open", { { "url", "file:///etc/passwd" } }));
    EXPECT_EQ(fixture.shell.opened_urls(), std::vector<std::string> { "https://example.com/help" });
}

TEST(CommandAccessTable, HoldsTheApplicationCommandsAndTheGrantedShellOperations)
{
    auto table = program_table();
    std::set<std::string> keys;
    for (auto const& [key, contexts] : table->allowed_commands()) {
        keys.insert(key);
        ASSERT_EQ(contexts.size(), dev_admitted() ? 5u : 4u) << key;
        EXPECT_TRUE(contexts[0].is_local());
        std::vector<std::string> origins;
        for (std::size_t i = 1; i < contexts.size(); ++i)
            origins.push_back(contexts[i].remote_origin->text());
        std::vector<std::string> expected_origins;
        if (dev_admitted())
            expected_origins.emplace_back("http://localhost:3000");
        expected_origins.insert(expected_origins.end(),
            { "http://127.0.0.1:18991/*", "http://localhost:18991/*", "http://vanto.localhost:18991/*" });
        EXPECT_EQ(origins, expected_origins);
        for (auto const& context : contexts) {
            ASSERT_EQ(context.windows.size(), 3u);
            EXPECT_EQ(context.windows[0].text(), "dock-control");
            EXPECT_EQ(context.windows[1].text(), "main");
            EXPECT_EQ(context.windows[2].text(), "splashscreen");
            EXPECT_TRUE(context.webviews.empty());
            EXPECT_FALSE(context.scope_id);
        }
        // Contexts share one compiled pattern per origin.
        EXPECT_EQ(contexts[1].remote_origin, table->allowed_commands().begin()->second[1].remote_origin);
    }
    std::set<std::string> expected(APP_COMMANDS.begin(), APP_COMMANDS.end());
    expected.insert(SHELL_OPERATION_KEYS.begin(), SHELL_OPERATION_KEYS.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.size(), 41u);
    EXPECT_TRUE(table->denied_commands().empty());
    EXPECT_TRUE(table->command_scopes().empty());
    EXPECT_TRUE(table->global_scopes().empty());
    EXPECT_TRUE(table->application_commands_checked());
}

TEST(PermissionManifests, TheApplicationManifestHasOnePermissionOfThirtyFiveCommands)
{
    auto manifests = permission_manifests();
    auto const& manifest = manifests.at(std::string(APP_MANIFEST_KEY));
    EXPECT_FALSE(manifest.default_permission);
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
    ASSERT_EQ(manifest.permissions.size(), 1u);
    auto const& permission = manifest.permissions.at("vanto-desktop-commands");
    EXPECT_EQ(permission.commands_allowed.size(), 35u);
    EXPECT_EQ(
        std::set<std::string>(permission.commands_allowed.begin(), permission.commands_allowed.end()).size(), 35u);
    EXPECT_TRUE(permission.commands_denied.empty());
    EXPECT_FALSE(permission.platforms);
    EXPECT_EQ(permission.commands_allowed.front(), "get_app_state");
    EXPECT_EQ(permission.commands_allowed.back(), "notify_dashboard_heartbeat");
}

TEST(CommandAccessTable, APatternThatDoesNotCompileFailsTheBuild)
{
    auto grant = application_access_grant(DevelopmentOrigin::Refuse);
    grant.remote_origins.emplace_back("http://127.0.0.1:18991/:id(\\d+)");
    EXPECT_FALSE(build_command_access_table(grant, permission_manifests()));

    grant = application_access_grant(DevelopmentOrigin::Refuse);
    grant.windows.emplace_back("[main");
    EXPECT_FALSE(build_command_access_table(grant, permission_manifests()));

    grant = application_access_grant(DevelopmentOrigin::Refuse);
    grant.permissions.push_back({ "shell:window", "default" });
    EXPECT_FALSE(build_command_access_table(grant, permission_manifests()));
}

TEST(WindowPattern, MatchesWholeLabelsWithWildcards)
{
    struct Case {
        char const* pattern;
        char const* label;
        bool matches;
    };
    for (auto [pattern, label, matches] : std::initializer_list<Case> {
             { "main", "main", true },
             { "main", "Main", false },
             { "main", "main2", false },
             { "main", "", false },
             { "ma?n", "main", true },
             { "ma?n", "man", false },
             { "dock-*", "dock-control", true },
             { "dock-*", "dock-", true },
             { "*-control", "dock-control", true },
             { "[dm]ain", "main", true },
             { "[!dm]ain", "main", false },
             { "[!dm]ain", "rain", true },
             { "*", "", true },
         }) {
        auto compiled = WindowPattern::compile(pattern);
        ASSERT_TRUE(compiled) << pattern;
        EXPECT_EQ(compiled->matches(label), matches) << pattern << " " << label;
    }
}

TEST(UrlPattern, MatchesHostPortSchemeAndPathPrefix)
{
    struct Case {
        char const* pattern;
        char const* url;
        bool matches;
    };
    for (auto [pattern, url, matches] : std::initializer_list<Case> {
             { "http://localhost:3000", "http://localhost:3000", true },
             { "http://localhost:3000", "http://localhost:3000/a/b?c=d#e", true },
             { "http://localhost:3000", "http://user:pass@localhost:3000/", true },
             { "http://localhost:3000", "http://localhost:30000/", false },
             { "http://localhost:3000", "http://localhost/", false },
             { "http://localhost:3000", "ws://localhost:3000/", false },
             { "http://127.0.0.1:18991/*", "http://127.0.0.1:18991/", true },
             { "http://127.0.0.1:18991/*", "http://127.0.0.1:18991/overlay/chat?sid=x", true },
             { "http://127.0.0.1:18991/*", "http://127.0.0.2:18991/", false },
             { "http://127.0.0.1:18991/*", "http://127.0.0.1.evil:18991/", false },
             { "http://127.0.0.1:18991/overlay/*", "http://127.0.0.1:18991/overlay/chat", true },
             { "http://127.0.0.1:18991/overlay/*", "http://127.0.0.1:18991/api/state", false },
             { "http://127.0.0.1:18991/*", "not a url", false },
         }) {
        auto compiled = UrlPattern::compile(pattern);
        ASSERT_TRUE(compiled) << pattern;
        EXPECT_EQ(compiled->matches(url), matches) << pattern << " " << url;
    }
}
