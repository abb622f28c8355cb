/*
 * Checks that KeyProtection turns a secret into a blob and back, and that a failure is told as
 * either unavailable or corrupt. The plain tests build a Machine, a temporary folder with its own
 * machine id file, and take a KeyProtection from it, with no keyring or with a FakeKeyring whose
 * mode and entries they can change between protect and unprotect. The RealSecretService tests go
 * through libsecret to a gnome-keyring-daemon on a private session bus instead. They share one
 * RealKeyring, so a test that locks or stops it has to bring it back for whatever runs next.
 */
#include "platform/key_protection.hpp"
#include "support/scoped_env.hpp"
#include "support/session_processes.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <map>
#include <unistd.h>

namespace vanto::platform {
namespace {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// A keyring in memory that can be locked or made unreachable.
class FakeKeyring final : public SecretServiceBackend {
public:
    enum class Mode { Open, Locked, Unreachable };

    ProtectionResult<void> store_secret(std::string_view id, std::span<std::uint8_t const> secret) override
    {
        if (auto failure = refusal())
            return std::unexpected(*failure);
        entries[std::string(id)] = ByteString(secret.begin(), secret.end());
        return {};
    }

    ProtectionResult<ByteString> lookup_secret(std::string_view id) override
    {
        if (auto failure = refusal())
            return std::unexpected(*failure);
        auto entry = entries.find(std::string(id));
        // An open keyring without the entry is corrupt, not unavailable: unlocking or waiting will
        // not bring the secret back. The "entry deleted" row further down relies on this.
        if (entry == entries.end())
            return std::unexpected(ProtectionFailure::corrupt("gone"));
        return entry->second;
    }

    // Asked first by both store_secret and lookup_secret, so a locked or unreachable keyring
    // neither changes nor gives out its entries. An empty result means the call may go on.
    std::optional<ProtectionFailure> refusal() const
    {
        if (mode == Mode::Locked)
            return ProtectionFailure::unavailable("The Secret Service keyring is locked; unlock it and start again.");
        if (mode == Mode::Unreachable)
            return ProtectionFailure::unavailable("The Secret Service cannot be reached (test).");
        return std::nullopt;
    }

    Mode mode = Mode::Open;
    std::map<std::string, ByteString> entries;
};

// A pretend computer, told apart by its machine id file. Every new Machine writes the same id into
// a folder of its own, so two of them differ only once one of the files is rewritten.
struct Machine {
    Machine() { std::ofstream(machine_id) << "4f1c2a9e8d7b6c5a4f1c2a9e8d7b6c5a\n"; }

    // Each call builds a new KeyProtection, so a blob made by one call and opened by another
    // depends only on the id file, the uid and the keyring passed in.
    KeyProtection protection(std::uint32_t uid = 1000, std::shared_ptr<SecretServiceBackend> keyring = nullptr) const
    {
        return KeyProtection({ .secret_service = std::move(keyring), .machine_id_path = machine_id, .uid = uid });
    }

    // Has to stay above machine_id: members are initialised in the order they are declared, and
    // machine_id is built from folder.path().
    TempDir folder;
    fs::path machine_id = folder.path() / "machine-id";
};

ByteString secret_bytes()
{
    return ByteString { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
        27, 28, 29, 30, 31, 32 };
}

TEST(KeyProtection, MachineWrapRoundTripsAndNamesItself)
{
    Machine machine;
    auto protection = machine.protection();
    auto blob = protection.protect(secret_bytes());
    ASSERT_TRUE(blob.has_value()) << blob.error().reason;
    EXPECT_EQ(KeyProtection::protector_of(*blob), Protector::MachineWrap);
    EXPECT_EQ(std::search(blob->begin(), blob->end(), secret_bytes().begin(), secret_bytes().end()), blob->end());
    EXPECT_EQ(protection.unprotect(*blob).value(), secret_bytes());
    EXPECT_NE(protection.protect(secret_bytes()).value(), *blob) << "fresh salt and nonce";
}

TEST(KeyProtection, BlobOfAnotherUserOrMachineIsCorrupt)
{
    Machine machine;
    auto blob = machine.protection(1000).protect(secret_bytes()).value();
    auto other_user = machine.protection(1001).unprotect(blob);
    ASSERT_FALSE(other_user.has_value());
    EXPECT_TRUE(other_user.error().is_corrupt());

    Machine other_machine;
    // Opening the stream empties the file, so this replaces the id the constructor wrote. The uid
    // stays 1000, which leaves the machine id as the only difference; above it was the other way
    // round.
    std::ofstream(other_machine.machine_id) << "00000000000000000000000000000000\n";
    auto elsewhere = other_machine.protection(1000).unprotect(blob);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_TRUE(elsewhere.error().is_corrupt());
}

TEST(KeyProtection, EveryAlteredByteIsCorrupt)
{
    Machine machine;
    auto protection = machine.protection();
    auto blob = protection.protect(secret_bytes()).value();
    for (std::size_t index = 0; index < blob.size(); ++index) {
        // A copy for each round keeps exactly one byte wrong at a time. The xor flips the lowest
        // bit, turning 4 into 5 and 5 into 4, so the byte is sure to change.
        auto altered = blob;
        altered[index] ^= 0x01;
        auto opened = protection.unprotect(altered);
        ASSERT_FALSE(opened.has_value()) << index;
        EXPECT_TRUE(opened.error().is_corrupt()) << index;
    }
    // Blobs cut short, down to nothing at all. first(size) requires at least that many bytes to be
    // there, so the largest size must not exceed the length of a whole blob.
    for (std::size_t size : { 0u, 20u, 48u }) {
        auto opened = protection.unprotect(std::span(blob).first(size));
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is_corrupt());
    }
}

TEST(KeyProtection, MissingOrEmptyMachineIdIsUnavailable)
{
    Machine machine;
    auto blob = machine.protection().protect(secret_bytes()).value();
    // The missing file comes first and the blank one second, as the second round creates the file
    // again with only white space in it. Both rounds open the blob made while the id was still
    // readable.
    for (bool empty : { false, true }) {
        if (empty)
            std::ofstream(machine.machine_id) << "  \n";
        else
            fs::remove(machine.machine_id);
        auto opened = machine.protection().unprotect(blob);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is_unavailable());
        EXPECT_NE(opened.error().reason.find("machine id"), std::string::npos) << opened.error().reason;
        auto protected_blob = machine.protection().protect(secret_bytes());
        ASSERT_FALSE(protected_blob.has_value());
        EXPECT_TRUE(protected_blob.error().is_unavailable());
    }
}

TEST(KeyProtection, SecretServiceIsUsedWhenAvailable)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    auto protection = machine.protection(1000, keyring);
    auto blob = protection.protect(secret_bytes()).value();
    EXPECT_EQ(KeyProtection::protector_of(blob), Protector::SecretService);
    ASSERT_EQ(keyring->entries.size(), 1u);
    EXPECT_EQ(protection.unprotect(blob).value(), secret_bytes());

    // Even with the machine id gone the keyring alone opens it.
    fs::remove(machine.machine_id);
    EXPECT_EQ(protection.unprotect(blob).value(), secret_bytes());
}

TEST(KeyProtection, SecretServiceFailuresAreTold)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    auto blob = machine.protection(1000, keyring).protect(secret_bytes()).value();

    struct Case {
        char const* name;
        FakeKeyring::Mode mode;
        bool forget_entry;
        bool with_keyring;
        ProtectionFailure::Kind expected;
    };
    // The rule behind the last column: a keyring that cannot be asked may answer later, so the
    // failure is unavailable; one that answers but lacks the entry has lost the secret, so the
    // blob is corrupt. Without a session bus there is no backend at all, yet the blob was still
    // made by the Secret Service.
    std::vector<Case> cases {
        { "locked keyring", FakeKeyring::Mode::Locked, false, true, ProtectionFailure::Kind::Unavailable },
        { "unreachable service", FakeKeyring::Mode::Unreachable, false, true, ProtectionFailure::Kind::Unavailable },
        { "no session bus", FakeKeyring::Mode::Open, false, false, ProtectionFailure::Kind::Unavailable },
        { "entry deleted", FakeKeyring::Mode::Open, true, true, ProtectionFailure::Kind::Corrupt },
    };
    for (auto const& test_case : cases) {
        // A copy for each row leaves the stored entry in the original, so clearing entries or
        // changing the mode in one row cannot reach the next.
        auto copy = std::make_shared<FakeKeyring>(*keyring);
        copy->mode = test_case.mode;
        if (test_case.forget_entry)
            copy->entries.clear();
        auto protection = machine.protection(1000, test_case.with_keyring ? copy : nullptr);
        auto opened = protection.unprotect(blob);
        ASSERT_FALSE(opened.has_value()) << test_case.name;
        EXPECT_EQ(opened.error().kind, test_case.expected) << test_case.name;
        EXPECT_FALSE(opened.error().reason.empty());
    }
}

TEST(KeyProtection, LockedKeyringAtCreationFallsBackToTheMachineWrap)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->mode = FakeKeyring::Mode::Locked;
    auto blob = machine.protection(1000, keyring).protect(secret_bytes()).value();
    EXPECT_EQ(KeyProtection::protector_of(blob), Protector::MachineWrap);
    EXPECT_EQ(machine.protection(1000).unprotect(blob).value(), secret_bytes());
}

// A private session bus with an unlocked GNOME keyring on it, both started and ended here,
// as a desktop session has them: the daemon reads the login password on standard input. One
// for the whole program: GLib keeps one connection to the session bus per process.
class RealKeyring {
public:
    // Given to the daemon at every start. It has to stay the same, or a restarted daemon could not
    // unlock the keyring an earlier one created in m_home.
    static constexpr char const* PASSWORD = "vanto-test-login";

    RealKeyring()
    {
        if (::access(DAEMON, X_OK) != 0) {
            m_failure = "gnome-keyring-daemon is not installed (scripts/install-deps installs it)";
            return;
        }
        if (!m_bus.started()) {
            m_failure = "no private session bus: " + m_bus.failure();
            return;
        }
        for (auto const* folder : { "runtime", "data", "config" })
            fs::create_directories(m_home.path() / folder);
        fs::permissions(m_home.path() / "runtime", fs::perms::owner_all);
        // Must come before g_bus_get_sync, which takes the session bus address from the
        // environment; otherwise the tests could reach the user's own bus and keyring.
        m_bus_address.emplace("DBUS_SESSION_BUS_ADDRESS", m_bus.address());
        // The bus going away at the end must not end this process, as GLib's session
        // connection otherwise does.
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_connection) {
            m_failure = std::string("no connection to the private bus: ") + (error ? error->message : "");
            g_clear_error(&error);
            return;
        }
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);
        if (!start())
            m_failure = "gnome-keyring-daemon did not come up on the private bus";
    }
    ~RealKeyring()
    {
        // The daemon goes first, then libsecret's cached service, then the connection, all while
        // the private bus still exists: m_bus is a member and is destroyed only after this body.
        stop();
        secret_service_disconnect();
        if (m_connection)
            g_object_unref(m_connection);
    }

    bool usable() const { return m_failure.empty(); }
    std::string const& failure() const { return m_failure; }

    // Unlocks the login keyring, as the desktop does at login.
    bool start()
    {
        auto const& home = m_home.path();
        m_daemon = std::make_unique<test_support::ChildProcess>();
        // In the foreground the daemon stays the child process that stop() can terminate. Its home
        // and XDG folders lie in m_home, so it leaves the user's keyrings alone and finds its own
        // again after a restart.
        if (!m_daemon->start({ DAEMON, "--foreground", "--unlock", "--components=secrets" },
                { "DBUS_SESSION_BUS_ADDRESS=" + m_bus.address(), "HOME=" + home.string(),
                    "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                    "XDG_CONFIG_HOME=" + (home / "config").string() },
                true, { .group = test_support::ProcessGroup::Own, .standard_input = std::string(PASSWORD) + "\n" }))
            return false;
        // A started process is not yet a service: without waiting for the bus name, the first
        // request could arrive before anyone answers it. False means the name did not appear in
        // time.
        return m_bus.wait_for_name("org.freedesktop.secrets", test_support::machine_scaled(std::chrono::seconds(30)));
    }
    void stop()
    {
        // Stopping when no daemon is left does nothing. The "keyring stopped" row needs this, as
        // it stops the daemon twice before starting it again.
        if (m_daemon)
            m_daemon->terminate();
        m_daemon.reset();
    }
    // Locks every collection, as the desktop's screen lock or the user may.
    bool lock_collections()
    {
        GError* error = nullptr;
        // The flag makes libsecret load the collections; without it the list below could come back
        // null and nothing would be locked.
        auto* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        if (!service) {
            g_clear_error(&error);
            return false;
        }
        auto* collections = secret_service_get_collections(service);
        auto locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
        g_clear_error(&error);
        return locked > 0;
    }
    // What a program started afresh sees: no connection to the service kept from before.
    static void forget_connection() { secret_service_disconnect(); }

private:
    static constexpr char const* DAEMON = "/usr/bin/gnome-keyring-daemon";

    // The order of these members matters on the way out: they are destroyed in reverse, so the
    // environment setting ends before the bus, and the folder goes last.
    TempDir m_home;
    test_support::SessionBus m_bus;
    std::optional<test_support::ScopedEnv> m_bus_address;
    GDBusConnection* m_connection = nullptr;
    std::unique_ptr<test_support::ChildProcess> m_daemon;
    std::string m_failure;
};

class RealSecretService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_keyring = new RealKeyring; }
    static void TearDownTestSuite()
    {
        delete s_keyring;
        s_keyring = nullptr;
    }
    void SetUp() override
    {
        if (s_keyring->usable())
            return;
        // CI has the keyring installed: a run that skipped the Secret Service would pass
        // without ever trying it.
        if (std::getenv("CI"))
            FAIL() << "the Secret Service cannot run here and CI is set: " << s_keyring->failure();
        GTEST_SKIP() << s_keyring->failure();
    }

    static inline RealKeyring* s_keyring = nullptr;
};

TEST_F(RealSecretService, RoundTrip)
{
    auto backend = libsecret_backend();
    ASSERT_TRUE(backend) << "the session bus was not found";
    Machine machine;
    auto protection = machine.protection(1000, backend);
    auto blob = protection.protect(secret_bytes());
    ASSERT_TRUE(blob.has_value()) << blob.error().reason;
    // Asserted because protect falls back to the machine wrap when the keyring refuses; the rest
    // would then pass without touching the Secret Service.
    ASSERT_EQ(KeyProtection::protector_of(*blob), Protector::SecretService);
    EXPECT_EQ(std::search(blob->begin(), blob->end(), secret_bytes().begin(), secret_bytes().end()), blob->end());
    EXPECT_EQ(protection.unprotect(*blob).value(), secret_bytes());
    RealKeyring::forget_connection();
    EXPECT_EQ(machine.protection(1000, libsecret_backend()).unprotect(*blob).value(), secret_bytes())
        << "a program started afresh opens the blob";
}

// A keyring locked or gone after the blob was made is reported as unavailable, which stops
// start-up with a text, and never as corrupt, which would replace the key and lose what it
// protects: once the keyring is back and unlocked, the same blob opens.
TEST_F(RealSecretService, LockedOrStoppedKeyringIsUnavailableAndKeepsTheSecret)
{
    struct Case {
        char const* name;
        bool (*take_away)(RealKeyring&);
        char const* told;
    };
    Case const cases[] = {
        { "collection locked", [](RealKeyring& keyring) { return keyring.lock_collections(); }, "is locked" },
        { "keyring stopped",
            [](RealKeyring& keyring) {
                keyring.stop();
                return true;
            },
            "The Secret Service" },
    };
    // The rows share one daemon, so each ends with it restarted and unlocked, ready for the next
    // row's protect.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        Machine machine;
        auto blob = machine.protection(1000, libsecret_backend()).protect(secret_bytes());
        ASSERT_TRUE(blob.has_value()) << blob.error().reason;
        ASSERT_EQ(KeyProtection::protector_of(*blob), Protector::SecretService);

        ASSERT_TRUE(row.take_away(*s_keyring));
        RealKeyring::forget_connection();
        auto opened = machine.protection(1000, libsecret_backend()).unprotect(*blob);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, ProtectionFailure::Kind::Unavailable) << opened.error().reason;
        EXPECT_NE(opened.error().reason.find(row.told), std::string::npos) << opened.error().reason;

        // The user unlocks the keyring (here: the daemon starts again with the login
        // password) and starts the program again.
        s_keyring->stop();
        ASSERT_TRUE(s_keyring->start());
        RealKeyring::forget_connection();
        auto reopened = machine.protection(1000, libsecret_backend()).unprotect(*blob);
        ASSERT_TRUE(reopened.has_value()) << reopened.error().reason;
        EXPECT_EQ(*reopened, secret_bytes());
    }
}

}
}
