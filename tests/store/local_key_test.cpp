/*
 * Tests how load_local_key finds, creates, migrates or replaces the store's encryption key in a
 * folder on disk. KeyFolder gives each case its own folder, machine id, user id and fixed clock; a
 * test prepares files there, calls load, and then checks both the returned key and the files left
 * behind. The central distinction is between a protected file proven useless, which is set aside
 * for a new key, and one that merely cannot be opened now, which must stay as it is. The last test
 * follows a replaced key into the store, where older entries no longer open.
 */
#include "store/kv_store.hpp"
#include "store/local_key.hpp"
#include "store_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto::store {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Fixed, because the time becomes part of the name a set-aside key file gets, and the tests must
// be able to predict that name.
constexpr std::int64_t KEY_NOW_MS = 1'700'000'123'456;

void write_bytes(fs::path const& path, ByteString const& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty here, so existence has to be checked separately, for
// example through KeyFolder::files.
ByteString read_bytes(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return ByteString((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Yields 1, 2, 3 and so on, so a shorter result is a prefix of a longer one: the first 32 of 40
// bytes equal counting_bytes(32). Byte values wrap to 0 at the 256th byte.
ByteString counting_bytes(std::size_t size)
{
    ByteString bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

// The mask removes the file type bits and leaves the permission bits. If stat fails, the zeroed
// struct makes the result 0, which matches no expected mode.
unsigned mode_of(fs::path const& path)
{
    struct stat metadata { };
    ::stat(path.c_str(), &metadata);
    return metadata.st_mode & 0777;
}

// The secret folder of one case, with a machine-bound protection over a machine id of its
// own, so that cases can make the protector unavailable or pose as another user.
struct KeyFolder {
    // Members are initialised before this body runs, so the path is ready. The temporary stream
    // closes at the end of the statement, and the id is on disk before a test goes on.
    KeyFolder() { std::ofstream(machine_id) << "0123456789abcdef0123456789abcdef\n"; }

    // Made anew for each call and without a secret service, which leaves the machine id as the
    // means of protection. A blob made for one uid does not open under another, and that is how a
    // case poses as a different user.
    platform::KeyProtection protection(std::uint32_t uid = 1000) const
    {
        return platform::KeyProtection({ .secret_service = nullptr, .machine_id_path = machine_id, .uid = uid });
    }

    Result<LocalKey> load(std::uint32_t uid = 1000) const { return load_local_key(secret, protection(uid), clock); }

    fs::path protected_file() const { return secret / PROTECTED_KEY_FILE; }
    fs::path legacy_file() const { return secret / LEGACY_KEY_FILE; }
    fs::path invalid_file() const { return secret / (std::string(INVALID_KEY_PREFIX) + std::to_string(KEY_NOW_MS)); }

    // Sorted because directory iteration has no fixed order. It throws if the secret folder does
    // not exist.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(secret))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay the first data member: machine_id and secret are built from it, and members are
    // initialised in the order of declaration. The secret folder is not created here, so a first
    // load has to make it.
    TempDir dir;
    fs::path machine_id = dir.path() / "machine-id";
    fs::path secret = dir.path() / "data" / "secret";
    ManualClock clock { KEY_NOW_MS };
};

// The exact file list also shows that no temporary file stays behind. The modes keep other users
// out of both the folder and the key file.
TEST(LocalKey, FirstStartCreatesOnlyTheProtectedFileAndSecondStartReadsItBack)
{
    KeyFolder folder;
    auto first = folder.load();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(folder.files(), std::vector<std::string> { PROTECTED_KEY_FILE });
    EXPECT_EQ(mode_of(folder.secret), 0700u);
    EXPECT_EQ(mode_of(folder.protected_file()), 0600u);
    EXPECT_EQ(
        platform::KeyProtection::protector_of(read_bytes(folder.protected_file())), platform::Protector::MachineWrap);

    auto second = folder.load();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
}

// A second name of a file outside left at the name the key is first written under is replaced,
// never cut and given the key.
TEST(LocalKey, ASecondNameAtTheTemporaryNameIsNotWrittenThrough)
{
    KeyFolder folder;
    auto const outside = folder.dir.path() / "outside";
    std::ofstream(outside) << "outside\n";
    fs::create_directories(folder.secret);
    auto temporary = folder.protected_file();
    // Appending with += adds no path separator, so this gives a sibling file named after the
    // protected one plus the process id. It has to match the temporary name load_local_key uses,
    // or the test would pass without touching the case it is about.
    temporary += ".tmp-" + std::to_string(::getpid());
    fs::create_hard_link(outside, temporary);

    auto key = folder.load();
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(read_bytes(outside), ByteString({ 'o', 'u', 't', 's', 'i', 'd', 'e', '\n' }));
    EXPECT_EQ(folder.files(), std::vector<std::string> { PROTECTED_KEY_FILE });
    // A link count of 1 shows that the key file is a file of its own and shares nothing with the
    // one outside.
    EXPECT_EQ(fs::hard_link_count(folder.protected_file()), 1u);
}

// Of the 40 bytes, 1 to 32 become the key and the other 8 are dropped. The plain file is gone
// afterwards, and the second load proves that the same key was put into the protected file.
TEST(LocalKey, LegacyPlainKeyIsMigratedFromItsFirst32Bytes)
{
    KeyFolder folder;
    fs::create_directories(folder.secret);
    write_bytes(folder.legacy_file(), counting_bytes(40));
    auto key = folder.load();
    ASSERT_TRUE(key.has_value()) << key.error().text();
    auto expected = counting_bytes(32);
    EXPECT_TRUE(std::equal(key->begin(), key->end(), expected.begin()));
    EXPECT_EQ(folder.files(), std::vector<std::string> { PROTECTED_KEY_FILE });
    EXPECT_EQ(folder.load().value(), *key);
}

// One byte short is an error and not a reason to make a new key, which would leave data sealed
// under the old one closed. The file stays for the user to repair.
TEST(LocalKey, ShortLegacyKeyStopsStartUpAndStays)
{
    KeyFolder folder;
    fs::create_directories(folder.secret);
    write_bytes(folder.legacy_file(), counting_bytes(31));
    auto key = folder.load();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text(), "Local encryption key is invalid.");
    EXPECT_EQ(folder.files(), std::vector<std::string> { LEGACY_KEY_FILE });
}

// Once a protected file opens, the legacy file is neither read for the key nor deleted, even if it
// holds a valid one.
TEST(LocalKey, ProtectedFileWinsOverLegacyFile)
{
    KeyFolder folder;
    auto created = folder.load().value();
    write_bytes(folder.legacy_file(), counting_bytes(32));
    EXPECT_EQ(folder.load().value(), created);
    EXPECT_EQ(read_bytes(folder.legacy_file()), counting_bytes(32));
}

// Blobs that this user can never open: each is set aside and replaced by a new key, and a
// legacy key beside it is neither used nor touched.
TEST(LocalKey, ProvenUnusableProtectedFileIsSetAsideForANewKey)
{
    struct Case {
        char const* name;
        std::function<ByteString(KeyFolder const&)> blob;
    };
    // The cases fail at different stages: the altered byte and the other user's blob are refused
    // on opening, the counting bytes and the empty file have no known format, and the last one
    // opens properly but yields 31 bytes where a key needs 32.
    std::vector<Case> cases {
        { "altered byte",
            [](KeyFolder const& folder) {
                auto blob = folder.protection().protect(counting_bytes(32)).value();
                blob[blob.size() - 3] ^= 0x10;
                return blob;
            } },
        { "another user",
            [](KeyFolder const& folder) { return folder.protection(4242).protect(counting_bytes(32)).value(); } },
        { "unknown format", [](KeyFolder const&) { return counting_bytes(60); } },
        { "empty file", [](KeyFolder const&) { return ByteString(); } },
        { "protects only 31 bytes",
            [](KeyFolder const& folder) { return folder.protection().protect(counting_bytes(31)).value(); } },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        KeyFolder folder;
        fs::create_directories(folder.secret);
        auto blob = test_case.blob(folder);
        write_bytes(folder.protected_file(), blob);
        write_bytes(folder.legacy_file(), counting_bytes(32));

        auto key = folder.load();
        ASSERT_TRUE(key.has_value()) << key.error().text();
        auto legacy = counting_bytes(32);
        EXPECT_FALSE(std::equal(key->begin(), key->end(), legacy.begin()));
        // The old blob is moved byte for byte and not deleted. The second load below then has to
        // find the new key in the protected file, which shows it was written and not just
        // returned.
        EXPECT_EQ(read_bytes(folder.invalid_file()), blob);
        EXPECT_EQ(read_bytes(folder.legacy_file()), legacy);
        EXPECT_EQ(folder.load().value(), *key);
    }
}

// Without the machine id nothing is known about the blob, which may open again once the id is
// back. So loading stops with an error, and the file is neither set aside nor replaced.
TEST(LocalKey, UnavailableProtectorStopsStartUpAndKeepsTheKeyFile)
{
    KeyFolder folder;
    folder.load().value();
    auto blob = read_bytes(folder.protected_file());
    fs::remove(folder.machine_id);

    auto key = folder.load();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(
        key.error().text().starts_with("Windows data protection unlock failed. The machine id could not be read"))
        << key.error().text();
    EXPECT_EQ(folder.files(), std::vector<std::string> { PROTECTED_KEY_FILE });
    EXPECT_EQ(read_bytes(folder.protected_file()), blob);
}

TEST(LocalKey, UnreadableProtectedFileStopsStartUp)
{
    KeyFolder folder;
    fs::create_directories(folder.protected_file()); // exists, but reading it fails
    auto key = folder.load();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().is(AppError::Kind::Io)) << key.error().debug();
    EXPECT_EQ(folder.files(), std::vector<std::string> { PROTECTED_KEY_FILE });
}

// The 50 bytes have no known format, so loading wants to set them aside first. When that move
// fails it must stop with the error, because writing a new key would destroy the only copy of the
// old file.
TEST(LocalKey, FailedMoveAsideNeverOverwritesTheProtectedFile)
{
    KeyFolder folder;
    fs::create_directories(folder.secret);
    ByteString garbage = counting_bytes(50);
    write_bytes(folder.protected_file(), garbage);
    // The set-aside name is taken by a folder with content, so the rename cannot succeed.
    fs::create_directories(folder.invalid_file() / "occupied");

    auto key = folder.load();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().is(AppError::Kind::Io)) << key.error().debug();
    EXPECT_EQ(read_bytes(folder.protected_file()), garbage);
}

// The folder itself has been created by the time protection fails, since listing it works, but it
// stays empty: no plain key is left as a substitute.
TEST(LocalKey, NoProtectorAtCreationWritesNoFile)
{
    KeyFolder folder;
    fs::remove(folder.machine_id);
    auto key = folder.load();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().text().starts_with("Windows data protection failed. ")) << key.error().text();
    EXPECT_TRUE(folder.files().empty());
}

// Replacing the key costs the entries sealed under the old one. Reading such an entry must answer
// a decryption error and not pretend the entry is absent.
TEST(LocalKey, EntriesSealedBeforeARecoveryNoLongerOpen)
{
    KeyFolder folder;
    auto old_key = folder.load().value();
    testing::StoreHarness store(old_key);
    ASSERT_TRUE(kv_put(store.ref(), "client", "identity", Json { { "id", "x" } }).has_value());

    auto blob = read_bytes(folder.protected_file());
    // One changed bit in the last byte is enough to make the blob unusable, so the next load sets
    // it aside and returns a different key.
    blob.back() ^= 1;
    write_bytes(folder.protected_file(), blob);
    auto new_key = folder.load().value();
    EXPECT_NE(new_key, old_key);

    PayloadCipher new_cipher(new_key);
    // The same database, clock and log are used with a cipher for the new key, as after a restart
    // that followed the recovery.
    StoreRef reopened { .db = *store.db, .cipher = new_cipher, .clock = store.clock, .log = store.log };
    EXPECT_EQ(kv_get(reopened, "client", "identity").error().text(), "encryption failed");
}

}
}
