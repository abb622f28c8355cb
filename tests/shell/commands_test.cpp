/*
 * Sends named commands with JSON arguments through the shell, as a page in the "main" window
 * would, and checks the reply or the exact error text. Most tests share a fixture that starts a
 * new harness before each test body, and one of them rebuilds it to point at a fake cloud. What a
 * call may do depends on the page the window shows at that moment, so navigation changes the
 * outcome of later calls. The command table and the handler behind the shell are also checked
 * directly, and the last test calls commands on an app whose state does not exist yet.
 */
#include "app_context/config.hpp"
#include "cloud/running_platform.hpp"
#include "fakes/fake_services.hpp"
#include "shell/commands.hpp"
#include "shell_fixture.hpp"

#include <future>
#include <map>
#include <optional>
#include <thread>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// GoogleTest constructs a new fixture object for each test, so stored state, sequence numbers and
// clock changes do not carry over from one test to the next.
struct CommandsTest : ::testing::Test {
    void SetUp() override
    {
        harness.emplace();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use the
        // harness without checking that it started.
        ASSERT_TRUE(harness->start());
    }

    // Runs the command from the "main" window and so under the access rules of the page shown
    // there. Without arguments it sends an empty object, not null; the two differ to the argument
    // readers, which tell a missing key from a null one.
    CommandReply call(std::string_view command, Json arguments = Json::object())
    {
        return harness->shell->invoke_command("main", command, std::move(arguments));
    }

    // Held in an optional because a test may need other options than SetUp gives: calling emplace
    // again destroys the started harness and builds a new one, which must then be started again.
    std::optional<ShellHarness> harness;
};

// A reply that must be the given error text, or success (nullopt).
struct ArgumentCase {
    char const* command;
    Json arguments;
    std::optional<std::string> error;
};

// Missing, null and wrongly typed arguments are three different cases. For `sessionId`, missing
// and null both succeed. For `stateValue`, missing is an error while null is a value that can be
// saved. For `seq`, missing and null both fail, but with different texts.
TEST_F(CommandsTest, ReadsArgumentsByKindAndAnswersTheReaderTexts)
{
    // The number 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It
    // is still an integer, so the expected text says "invalid value", while 1.5 gets "invalid
    // type". A bytes payload has no keys at all, so it fails even for `sessionId`, which an object
    // may leave out.
    std::vector<ArgumentCase> const cases {
        { "get_app_state", Json::object(), std::nullopt },
        { "get_app_state", { { "sessionId", nullptr } }, std::nullopt },
        { "get_app_state", { { "sessionId", 5 } },
            "invalid args `sessionId` for command `get_app_state`: invalid type: integer `5`, expected a string" },
        { "save_app_state", Json::object(),
            "invalid args `stateValue` for command `save_app_state`: command save_app_state missing required key "
            "stateValue" },
        { "save_app_state", { { "stateValue", nullptr } }, std::nullopt },
        { "patch_app_state", { { "page", "p" }, { "seq", 1 } },
            "invalid args `patch` for command `patch_app_state`: command patch_app_state missing required key patch" },
        { "patch_app_state", { { "page", "p" }, { "seq", 1 }, { "patch", Json::object() } }, std::nullopt },
        { "get_app_state_kept", { { "sessionId", 5 } },
            "invalid args `sessionId` for command `get_app_state_kept`: invalid type: integer `5`, expected a string" },
        { "get_preference", { { "namespace", "ui" } },
            "invalid args `key` for command `get_preference`: command get_preference missing required key key" },
        { "set_preference", { { "namespace", true }, { "key", "k" }, { "value", 1 } },
            "invalid args `namespace` for command `set_preference`: invalid type: boolean `true`, expected a string" },
        { "highlight_tiktok_message", Json::object(),
            "invalid args `seq` for command `highlight_tiktok_message`: command highlight_tiktok_message missing "
            "required key seq" },
        { "highlight_tiktok_message", { { "seq", 1.5 } },
            "invalid args `seq` for command `highlight_tiktok_message`: invalid type: floating point `1.5`, expected "
            "i64" },
        { "highlight_tiktok_message", { { "seq", 9223372036854775808ull } },
            "invalid args `seq` for command `highlight_tiktok_message`: invalid value: integer `9223372036854775808`, "
            "expected i64" },
        { "highlight_tiktok_message", { { "seq", nullptr } },
            "invalid args `seq` for command `highlight_tiktok_message`: invalid type: null, expected i64" },
        { "get_tiktok_messages", { { "limit", "5" } },
            "invalid args `limit` for command `get_tiktok_messages`: invalid type: string \"5\", expected i64" },
        { "get_tiktok_messages", { { "events", Json::array({ "chat", 1 }) } },
            "invalid args `events` for command `get_tiktok_messages`: invalid type: integer `1`, expected a string" },
        { "get_tiktok_messages", { { "events", "chat" } },
            "invalid args `events` for command `get_tiktok_messages`: invalid type: string \"chat\", expected a "
            "sequence" },
        { "play_notif_sound", { { "src", "https://cdn.test/a.mp3" } },
            "invalid args `volume` for command `play_notif_sound`: command play_notif_sound missing required key "
            "volume" },
        { "play_notif_sound", { { "src", " HTTP://cdn.test/a.mp3" }, { "volume", 1 } }, "URL sound tidak valid." },
        { "play_notif_sound", { { "src", "ftp://cdn.test/a.mp3" }, { "volume", 0.5 } }, "URL sound tidak valid." },
        { "sync_remote_config", { { "force", "yes" } },
            "invalid args `force` for command `sync_remote_config`: invalid type: string \"yes\", expected a boolean" },
        { "sync_remote_config", Json::object(), std::nullopt },
        { "connect_tiktok", Json::object(),
            "invalid args `username` for command `connect_tiktok`: command connect_tiktok missing required key "
            "username" },
        { "upload_asset", { { "input", { { "item_id", "logo" }, { "kind", "image" }, { "bytes_base64", "AAAA" } } } },
            "invalid args `input` for command `upload_asset`: missing field `filename`" },
        { "upload_asset", { { "input", nullptr } },
            "invalid args `input` for command `upload_asset`: invalid type: null, expected struct UploadAssetInput" },
        { "upload_asset",
            { { "input",
                { { "item_id", "logo" }, { "kind", "image" }, { "bytes_base64", "iVBORw==" },
                    { "filename", "logo.png" } } } },
            std::nullopt },
        { "simulate_tiktok_hotkey", { { "hotkey", " + " } }, "TikTok hotkey is empty." },
        { "open_external_url", { { "url", 7 } },
            "invalid args `url` for command `open_external_url`: invalid type: integer `7`, expected a string" },
        { "uninstall_overlay_package", Json::object(), "Command uninstall_overlay_package not found" },
        { "get_app_state", Json::binary({ 1, 2, 3 }),
            "invalid args `sessionId` for command `get_app_state`: command get_app_state expected a value for key "
            "sessionId but the IPC call used a bytes payload" },
    };
    // The rows run in order against one harness, so a row that saves or uploads something leaves
    // it there for the rows after it. Keep that in mind when adding or moving rows.
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.command) + " " + row.arguments.dump());
        auto reply = call(row.command, row.arguments);
        if (row.error) {
            // The streamed part is evaluated only when the assertion fails, which is when the
            // reply holds a value to dump. The success branch below relies on the same rule to
            // read the error.
            ASSERT_FALSE(reply.has_value()) << reply->dump();
            EXPECT_EQ(reply.error(), *row.error);
        } else {
            EXPECT_TRUE(reply.has_value()) << reply.error();
        }
    }
}

// The two pushes get sequence numbers 1 and 2, and the rest of the test rests on that order: 1 is
// the gift and 2 is the like. A null `options` is accepted just like a missing one.
TEST_F(CommandsTest, LiveSessionCommandsReachTheLiveSessionWithTheirArguments)
{
    ASSERT_EQ((*call("push_tiktok_test_event", { { "target", "gift-alert" } }))["latestSeq"], 1);
    ASSERT_EQ(
        (*call("push_tiktok_test_event", { { "target", "like-alert" }, { "options", nullptr } }))["latestSeq"], 2);

    // Reduces a reply to its sequence numbers in reply order, so the comparisons below check both
    // which messages came back and how they are ordered.
    auto seqs_of = [](CommandReply const& reply) {
        std::vector<std::int64_t> seqs;
        for (auto const& message : (*reply)["messages"])
            seqs.push_back(message["seq"].get<std::int64_t>());
        return seqs;
    };
    // Paged and type-counted reads answer stored rows only, which the writer commits in the
    // background; they are stored before those reads.
    ASSERT_TRUE(harness->app->live_session());
    // Without this flush the reads below could run before the background writer has stored the two
    // events, and the result would depend on timing.
    ASSERT_TRUE(harness->app->live_session()->event_writer->flush());
    auto everything = call("get_tiktok_messages");
    ASSERT_TRUE(everything) << everything.error();
    EXPECT_EQ(seqs_of(everything), (std::vector<std::int64_t> { 1, 2 }));
    EXPECT_EQ(seqs_of(call("get_tiktok_messages", { { "eventType", "gift" } })), std::vector<std::int64_t> { 1 });
    EXPECT_EQ(seqs_of(call("get_tiktok_messages", { { "events", Json::array({ "like" }) } })),
        std::vector<std::int64_t> { 2 });
    // `since` is exclusive: with 1 given, message 1 is left out and message 2 is the first
    // returned.
    EXPECT_EQ(seqs_of(call("get_tiktok_messages", { { "since", 1 } })), std::vector<std::int64_t> { 2 });
    // An empty `events` list filters nothing out, and -4 lies below both messages, so both
    // qualify. The limit of 1 then keeps the newest, which is why the answer is 2 and not 1.
    EXPECT_EQ(seqs_of(call("get_tiktok_messages", { { "events", Json::array() }, { "since", -4 }, { "limit", 1 } })),
        std::vector<std::int64_t> { 2 });

    EXPECT_EQ((*call("get_tiktok_status"))["messageCount"], 2);
    // -3 is a valid i64, so it passes the argument reader and reaches the lookup. An unknown
    // message is an ordinary reply with `ok` false, not a command error, and it still carries the
    // latest sequence number.
    EXPECT_EQ(*call("highlight_tiktok_message", { { "seq", -3 } }),
        (Json { { "error", "message-not-found" }, { "latestSeq", 2 }, { "ok", false } }));
    EXPECT_EQ((*call("highlight_tiktok_message", { { "seq", 2 } }))["ok"], true);
}

TEST_F(CommandsTest, SaveThenGetAnswersTheStoredValueAndNullStaysNull)
{
    auto saved
        = call("save_app_state", { { "sessionId", "s1" }, { "stateValue", { { "overlays", Json::array({ 1 }) } } } });
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (Json { { "overlays", Json::array({ 1 }) } }));
    EXPECT_EQ(*call("get_app_state", { { "sessionId", "s1" } }), *saved);

    // Null is kept as a stored value: the read gives back null and not the object that a store
    // without any saved state answers.
    EXPECT_EQ(*call("save_app_state", { { "stateValue", nullptr } }), Json(nullptr));
    EXPECT_EQ(*call("get_app_state"), Json(nullptr));
}

// The access check looks at the page the window currently shows, not at the window's label: the
// same call from "main" is refused once it has navigated to a foreign page.
TEST_F(CommandsTest, RefusesPagesOutsideTheAccessTableBeforeDispatch)
{
    ASSERT_TRUE(harness->shell->navigate("main", "https://evil.example/page"));
    auto reply = call("save_app_state", { { "stateValue", 1 } });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Command save_app_state not allowed by ACL");
    // Nothing was stored.
    ASSERT_TRUE(harness->shell->navigate("main", "vanto://localhost/tiktok.html"));
    // If the refused save had gone through, this would answer the number 1. An object means the
    // state is still the unsaved default.
    EXPECT_TRUE(call("get_app_state")->is_object());
}

TEST_F(CommandsTest, TwoAsyncCommandsStartedTogetherBothAnswer)
{
    // The request carries the architecture of the machine running the test, so the expected
    // address has to be built at run time.
    auto const arch = cloud::running_arch_name();
    // Answers one exact address and gives 404 for anything else. A reply of 0.2.0 therefore also
    // proves the query: " linux " was trimmed, the current version was filled in, and the missing
    // `arch` became the running one.
    fakes::FakeCloud cloud(fakes::UseTls::No, nullptr, [arch](fakes::FakeHttpRequest const& request) {
        if (request.target != "/api/releases/latest?currentVersion=0.1.15&platform=linux&arch=" + arch)
            return fakes::FakeCloudReply { .response
                = { .status = 404, .reason = "Not Found", .headers = {}, .body = "" } };
        return fakes::FakeCloudReply { .response
            = { .status = 200, .reason = "OK", .headers = {}, .body = R"({"latestVersion":"0.2.0"})" } };
    });
    harness.emplace([&](ShellOptions& options) { options.cloud_base_url = cloud.base_url(); });
    ASSERT_TRUE(harness->start());
    // The async launch policy gives each call its own thread. With the default policy the library
    // may put a call off until get(), and the two would then run one after the other.
    auto update = std::async(std::launch::async, [&] {
        return call("check_app_update", { { "platform", " linux " } });
    });
    auto packages = std::async(std::launch::async, [&] {
        return call("sync_overlay_packages", { { "force", true } });
    });
    auto update_reply = update.get();
    auto packages_reply = packages.get();
    ASSERT_TRUE(update_reply) << update_reply.error();
    EXPECT_EQ((*update_reply)["latestVersion"], "0.2.0");
    EXPECT_EQ((*update_reply)["platform"], "linux");
    EXPECT_EQ((*update_reply)["currentVersion"], "0.1.15");
    EXPECT_EQ((*update_reply)["arch"], arch);
    ASSERT_TRUE(packages_reply);
    // Even with `force` set, the sync answers successfully with `checked` false and names the
    // reason in `source`, so callers must read the record and not just test for an error.
    EXPECT_EQ((*packages_reply)["source"], "no-package-pubkey");
    EXPECT_EQ((*packages_reply)["checked"], false);
}

// The same two operations are reached in two ways, by command through the shell and by direct call
// on the overlay context's cloud service. Both must give the same outcome, so a change made to one
// path alone shows up here.
TEST_F(CommandsTest, UpdateCheckAndPackageSyncAnswerTheOverlayRoutesAsTheyAnswerTheCommands)
{
    auto context = harness->app->overlay_context();
    ASSERT_TRUE(context);
    auto& cloud = context->services.cloud;

    // No cloud answers this harness, so both fail, with the same text.
    auto command_update = call("check_app_update", { { "arch", "arm64" } });
    // The architecture is the third parameter; the two left empty match the arguments that the
    // command call above leaves out.
    auto route_update = cloud.check_app_update(std::nullopt, std::nullopt, "arm64");
    ASSERT_FALSE(command_update);
    ASSERT_FALSE(route_update);
    EXPECT_EQ(route_update.error().text(), command_update.error());

    // Unlike the update check, the package sync succeeds here without a cloud, so whole records
    // are compared instead of error texts.
    auto command_sync = call("sync_overlay_packages");
    auto route_sync = cloud.sync_overlay_packages(std::nullopt);
    ASSERT_TRUE(command_sync);
    ASSERT_TRUE(route_sync);
    EXPECT_EQ(*route_sync, *command_sync);
}

// A heartbeat stores the time but leaves the ready flag alone, while the ready notice sets the
// flag and also counts as a heartbeat.
TEST_F(CommandsTest, DashboardNotificationsSetTheReadyFlagAndHeartbeat)
{
    auto state = harness->state();
    EXPECT_EQ(*call("notify_dashboard_heartbeat"), Json(nullptr));
    EXPECT_EQ(state->dashboard_heartbeat_ms.load(), harness->clock->unix_ms());
    EXPECT_FALSE(state->dashboard_ready.load());
    // Moves the clock so that the last comparison cannot pass on the time stored by the first
    // heartbeat.
    harness->clock->advance(1234);
    EXPECT_EQ(*call("notify_dashboard_ready"), Json(nullptr));
    EXPECT_TRUE(state->dashboard_ready.load());
    EXPECT_EQ(state->dashboard_heartbeat_ms.load(), harness->clock->unix_ms());
}

TEST_F(CommandsTest, CatalogReadersAnswerTheDefaultsOfAnEmptyStore)
{
    EXPECT_EQ(*call("get_overlay_package_catalog"),
        (Json { { "last_checked_at", 0 }, { "catalog_version", "" }, { "runtime_api_version", "overlay-runtime-v1" },
            { "packages", Json::array() } }));
    EXPECT_EQ(*call("get_theme_catalog"),
        (Json { { "last_checked_at", 0 }, { "config_version", "" }, { "theme_manifest_version", "" },
            { "themes", Json::array() } }));
    auto domain = call("get_local_domain_status");
    ASSERT_TRUE(domain);
    // The port is left open, so just the start of the address is compared. Searching backwards
    // from position 0 can match at the very beginning or not at all, which makes this a prefix
    // test.
    EXPECT_EQ((*domain)["fallbackOrigin"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
}

// Lists the top-level member names in the order they stand in the text. The ordered type is needed
// because plain Json sorts its members while parsing and would hide the order under test.
std::vector<std::string> member_names(std::string const& text)
{
    auto const record = OrderedJson::parse(text);
    std::vector<std::string> names;
    for (auto const& [name, value] : record.items())
        names.push_back(name);
    return names;
}

TEST_F(CommandsTest, CloudRecordsReachThePageInTheirDeclaredMemberOrder)
{
    using Names = std::vector<std::string>;
    struct Case {
        char const* command;
        Names names;
    };
    // The lists are compared whole, so a member added to, dropped from or moved within one of
    // these records has to be changed here too.
    std::vector<Case> const cases {
        { "sync_overlay_packages",
            { "checked", "changed", "source", "catalog_version", "last_checked_at", "next_check_after", "package_count",
                "installed_count", "skipped_count", "error_count" } },
        { "get_overlay_package_catalog", { "last_checked_at", "catalog_version", "runtime_api_version", "packages" } },
        { "sync_remote_config",
            { "checked", "changed", "source", "config_version", "theme_manifest_version", "last_checked_at",
                "next_check_after", "theme_count" } },
        { "get_theme_catalog", { "last_checked_at", "config_version", "theme_manifest_version", "themes" } },
    };
    for (auto const& [command, names] : cases) {
        // The text form keeps the declared order, while the Json value from call() comes out
        // sorted. For the package sync, the text starts with checked, changed, source and the
        // sorted form with catalog_version, changed, checked.
        auto text = harness->shell->invoke_command_text("main", command);
        ASSERT_TRUE(text) << command << ": " << text.error();
        EXPECT_EQ(member_names(*text), names) << command << ": " << *text;
        // The same record as a Json value is what the overlay routes write, sorted.
        auto sorted = names;
        std::ranges::sort(sorted);
        EXPECT_EQ(member_names(call(command)->dump()), sorted) << command;
    }
    // Other commands answer as before, members sorted.
    auto status = harness->shell->invoke_command_text("main", "get_local_domain_status");
    ASSERT_TRUE(status);
    auto names = member_names(*status);
    EXPECT_TRUE(std::ranges::is_sorted(names)) << *status;
}

TEST_F(CommandsTest, NamesOutsideTheTableAreLeftToTheBridge)
{
    // Matched exactly: a name that differs only in letter case is not handled, and the
    // bridge answers it with the not-found text.
    for (auto name : { "Get_App_State", "uninstall_overlay_package", "" }) {
        // This local hides the fixture's call(). The handler is invoked directly because, through
        // the shell, the bridge's not-found text would come back and not show that the handler
        // itself had declined.
        CommandCall call;
        call.command = name;
        call.window_label = "main";
        std::optional<CommandReply> answer;
        // Fills `answer` if the handler replies. A handler that returns No must leave the
        // responder unused, since the bridge then gives the answer.
        CommandResponder responder([&](CommandReply reply) { answer = std::move(reply); });
        EXPECT_EQ(invoke_handler(harness->app, call, responder), CommandHandled::No) << name;
        EXPECT_FALSE(answer) << name;
    }
}

// The comparison works in both directions: a command missing from the table, one too many, or one
// that changed between Sync and Async fails it. Adding a command means adding it here as well.
TEST(CommandTable, HoldsExactlyTheCommandsThePagesCallEachOnceWithHowItRuns)
{
    using enum CommandRuns;
    std::map<std::string, CommandRuns> const expected {
        { "get_app_state", Sync },
        { "save_app_state", Sync },
        { "patch_app_state", Sync },
        { "get_app_state_kept", Sync },
        { "get_settings_status", Sync },
        { "notify_dashboard_ready", Sync },
        { "notify_dashboard_heartbeat", Sync },
        { "get_preference", Sync },
        { "set_preference", Sync },
        { "delete_preference", Sync },
        { "upload_asset", Sync },
        { "begin_asset_upload", Sync },
        { "send_asset_piece", Sync },
        { "cancel_asset_upload", Sync },
        { "connect_tiktok", Async },
        { "disconnect_tiktok", Sync },
        { "get_tiktok_status", Sync },
        { "get_tiktok_messages", Sync },
        { "get_tiktok_joins", Sync },
        { "push_tiktok_test_event", Sync },
        { "clear_tiktok_messages", Sync },
        { "highlight_tiktok_message", Sync },
        { "simulate_tiktok_hotkey", Sync },
        { "record_live_event", Sync },
        { "get_live_stats", Sync },
        { "check_app_update", Async },
        { "sync_remote_config", Async },
        { "get_theme_catalog", Sync },
        { "sync_overlay_packages", Async },
        { "get_overlay_package_catalog", Sync },
        { "play_notif_sound", Async },
        { "get_local_domain_status", Sync },
        { "open_external_url", Sync },
        { "open_dock_control", Sync },
    };
    std::map<std::string, CommandRuns> actual;
    for (auto const& entry : command_table()) {
        // The map would silently drop a second entry with the same name, so the result of emplace
        // is what reveals a duplicate.
        EXPECT_TRUE(actual.emplace(std::string(entry.name), entry.runs).second) << "listed twice: " << entry.name;
        // Compares addresses, not contents: the lookup must return the table's own entry and not a
        // copy or another entry of equal value.
        EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(find_command("uninstall_overlay_package"), nullptr);
}

// Windows exist here before the app has any state, so a page can already send notifications. Both
// must answer null, just as they do once the state is there.
TEST(CommandsBeforeSetUp, NotificationsAnswerNullAndChangeNothing)
{
    auto shell = std::make_shared<fakes::RecordingShell>(
        ShellAppInfo { "VANTO Vovodu Zozurez", "0.1.15", "com.vanto.stream-overlay" });
    auto app = std::make_shared<ShellApp>(shell, test_context(), ShellOptions {});
    install_shell_hooks(app);
    ASSERT_TRUE(create_configured_windows(*app));
    EXPECT_EQ(*shell->invoke_command("main", "notify_dashboard_ready"), Json(nullptr));
    EXPECT_EQ(*shell->invoke_command("main", "notify_dashboard_heartbeat"), Json(nullptr));
    // The state is still empty, so neither notification created one in order to store its flag or
    // time.
    EXPECT_FALSE(app->state());
}

}
