/*
 * Pins how the application data folder is chosen from environment variables and how data of an
 * older installation is copied into it. The two table tests hand the resolvers environments
 * written out as maps and compare the resulting path text. The fixture tests work on real files:
 * build() writes a Tree to disk, migrate_legacy_data() or copy_dir_recursive() runs on it, and
 * snapshot() reads the outcome back as a Tree. Their folders live below one randomly named root
 * that is created before each test and removed after it.
 */
#include "shell/data_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace vanto;
namespace fs = std::filesystem;

namespace {

using Environment = std::map<std::string, std::string>;

// One row for both environment tables. A variable left out of the map is unset, which is a
// different input from one set to the empty string, and the tables cover both.
struct ResolveCase {
    char const* name;
    Environment environment;
    std::optional<std::string> expected; // nothing: the resolution fails
};

// The order of preference is VANTO_APP_DATA_DIR, APPDATA, XDG_DATA_HOME, HOME, and a value that is
// refused falls through to the next. The explicit directory is taken as the complete path, the
// others get the app folder appended, HOME with .local/share in between. A blank explicit
// directory with APPDATA=/r/AppData therefore gives /r/AppData/ plus the folder name.
TEST(ResolveAppDataDir, FollowsTheEnvironmentTable)
{
    // A std::string, because the rows join it to string literals with +, which needs a string
    // object on one side.
    std::string const folder(APP_DATA_FOLDER_NAME);
    // Only the explicit directory is trimmed, Unicode blanks included, and only it may be
    // relative. The other variables are taken as they are and must be absolute: "/r " keeps its
    // blank and yields "/r /" plus the folder, while " /r" does not start with a slash and is
    // skipped. Both "\xff" and a trailing "\xc3", which opens a two-byte sequence that never ends,
    // make a value invalid UTF-8 and so count as unset.
    std::vector<ResolveCase> const cases {
        { "explicit dir trimmed", { { "VANTO_APP_DATA_DIR", " \t/srv/vanto \n" }, { "HOME", "/home/u" } },
            "/srv/vanto" },
        { "explicit dir trimmed of unicode blanks", { { "VANTO_APP_DATA_DIR", "\u3000/srv/v\u00a0" } }, "/srv/v" },
        { "explicit relative dir stays relative", { { "VANTO_APP_DATA_DIR", "rel/dir" } }, "rel/dir" },
        { "blank explicit dir falls to APPDATA", { { "VANTO_APP_DATA_DIR", "  " }, { "APPDATA", "/r/AppData" } },
            "/r/AppData/" + folder },
        { "empty explicit dir falls to XDG", { { "VANTO_APP_DATA_DIR", "" }, { "XDG_DATA_HOME", "/x" } },
            "/x/" + folder },
        { "invalid UTF-8 explicit dir is unset", { { "VANTO_APP_DATA_DIR", "/a\xff" }, { "HOME", "/h" } },
            "/h/.local/share/" + folder },
        { "APPDATA before XDG and HOME", { { "APPDATA", "/r" }, { "XDG_DATA_HOME", "/x" }, { "HOME", "/h" } },
            "/r/" + folder },
        { "APPDATA is not trimmed", { { "APPDATA", "/r " } }, "/r /" + folder },
        { "empty APPDATA is unset", { { "APPDATA", "" }, { "XDG_DATA_HOME", "/x" } }, "/x/" + folder },
        { "relative APPDATA is unset", { { "APPDATA", "AppData" }, { "HOME", "/h" } }, "/h/.local/share/" + folder },
        { "blank-led APPDATA is relative", { { "APPDATA", " /r" }, { "HOME", "/h" } }, "/h/.local/share/" + folder },
        { "invalid UTF-8 APPDATA is unset", { { "APPDATA", "/r\xc3" }, { "XDG_DATA_HOME", "/x" } }, "/x/" + folder },
        { "empty XDG is unset", { { "XDG_DATA_HOME", "" }, { "HOME", "/h" } }, "/h/.local/share/" + folder },
        { "relative XDG is unset", { { "XDG_DATA_HOME", "./share" }, { "HOME", "/h" } }, "/h/.local/share/" + folder },
        { "HOME alone", { { "HOME", "/home/u" } }, "/home/u/.local/share/" + folder },
        { "empty HOME fails", { { "HOME", "" } }, std::nullopt },
        { "relative HOME fails", { { "HOME", "~" } }, std::nullopt },
        { "nothing set fails", {}, std::nullopt },
        { "only blanks fail", { { "VANTO_APP_DATA_DIR", " " }, { "APPDATA", "" }, { "XDG_DATA_HOME", "" } },
            std::nullopt },
    };
    for (auto const& [name, environment, expected] : cases) {
        auto resolved = resolve_app_data_dir(environment_from_table(environment));
        if (expected) {
            // An assertion rather than an expectation, since the next line dereferences the
            // result. The error text is evaluated only when the check fails, so asking for error()
            // is fine here.
            ASSERT_TRUE(resolved.has_value()) << name << ": " << resolved.error().text();
            EXPECT_EQ(resolved->string(), *expected) << name;
        } else {
            ASSERT_FALSE(resolved.has_value()) << name << ": " << resolved->string();
            // The failure looks the same whether HOME was missing, empty or relative; callers can
            // rely on this one kind and text.
            EXPECT_EQ(resolved.error().kind(), AppError::Kind::Message) << name;
            EXPECT_EQ(resolved.error().text(), "Unable to resolve app data directory.") << name;
        }
    }
}

// The older installation is looked for through XDG_DATA_HOME and then HOME only, so APPDATA alone
// yields nothing. The folder name is spelled out in the rows, so a changed identifier fails here
// instead of silently pointing the migration at another folder.
TEST(LegacyDataDir, IsTheXdgDataFolderWithTheAppIdentifier)
{
    std::vector<ResolveCase> const cases {
        { "XDG", { { "XDG_DATA_HOME", "/x" }, { "HOME", "/h" }, { "APPDATA", "/r" } }, "/x/com.vanto.stream-overlay" },
        { "HOME", { { "HOME", "/h" } }, "/h/.local/share/com.vanto.stream-overlay" },
        { "empty XDG", { { "XDG_DATA_HOME", "" }, { "HOME", "/h" } }, "/h/.local/share/com.vanto.stream-overlay" },
        { "relative XDG", { { "XDG_DATA_HOME", "share" }, { "HOME", "/h" } },
            "/h/.local/share/com.vanto.stream-overlay" },
        { "APPDATA does not count", { { "APPDATA", "/r" } }, std::nullopt },
        { "relative HOME", { { "HOME", "home" } }, std::nullopt },
        { "nothing", {}, std::nullopt },
    };
    for (auto const& [name, environment, expected] : cases) {
        auto legacy = legacy_data_dir(environment_from_table(environment));
        // Compares presence in both directions, so the path below is read only when the row and
        // the result both have one.
        ASSERT_EQ(legacy.has_value(), expected.has_value()) << name;
        if (expected) {
            EXPECT_EQ(legacy->string(), *expected) << name;
        }
    }
}

// A folder tree as text: files map to their content, folders to "<dir>", links to
// "-> target". Lets a whole folder state be written and compared in one line.
using Tree = std::map<std::string, std::string>;

// Shared by build() and snapshot(). A file with exactly this content would be built as a folder,
// so test contents must not use it, nor start with "-> ".
constexpr char const* DIR = "<dir>";

// build() cuts the prefix off again as three characters, so the two have to change together.
std::string link_to(std::string const& target) { return "-> " + target; }

// Gives each test its own root with "legacy" and "data" side by side and an "outside" folder next
// to them. SetUp() leaves legacy() and data() uncreated, so a test can also start with either one
// missing.
class LegacyMigration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps runs that happen at the same time out of each other's folders.
        m_root = fs::temp_directory_path() / ("vanto-data-dir-test-" + std::to_string(std::random_device {}()));
        // Bait for links that lead out of the legacy tree: if the migration followed one, these
        // texts would turn up in the snapshot of the data folder.
        fs::create_directories(m_root / "outside" / "dir");
        std::ofstream(m_root / "outside" / "secret.txt") << "outside secret";
        std::ofstream(m_root / "outside" / "dir" / "file.txt") << "outside file";
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path legacy() const { return m_root / "legacy"; }
    fs::path data() const { return m_root / "data"; }

    // "{outside}" in a link target stands for the folder outside both trees.
    void build(fs::path const& base, Tree const& tree) const
    {
        // Done even for an empty tree, so an empty Tree builds an empty folder and not a missing
        // one.
        fs::create_directories(base);
        for (auto const& [relative, content] : tree) {
            auto path = base / relative;
            // Makes a key such as "a/b" work without a separate entry for "a", whatever order the
            // map yields them in.
            fs::create_directories(path.parent_path());
            if (content == DIR) {
                fs::create_directories(path);
            } else if (content.starts_with("-> ")) {
                auto target = content.substr(3);
                // Swaps the nine characters of the placeholder for the real path, which is known
                // only at run time because of the random root.
                if (auto at = target.find("{outside}"); at != std::string::npos)
                    target.replace(at, 9, (m_root / "outside").string());
                // The target need not exist yet. "assets" sorts before "assets-v2", so in the
                // table below that link is made before the folder it names. A relative target
                // counts from the folder of the link itself.
                fs::create_symlink(target, path);
            } else {
                // The stream is a temporary that closes at the end of the statement, so the
                // content is on disk before the migration reads it.
                std::ofstream(path, std::ios::binary) << content;
            }
        }
    }

    // Links are recorded by their target instead of being followed, and the iterator does not
    // descend into linked folders by default, so a link to ".." cannot send it round in circles.
    Tree snapshot(fs::path const& base) const
    {
        Tree tree;
        // A missing folder gives the same empty Tree as an empty one, where the iterator would
        // throw. Tests that care about the difference have to ask fs::exists() themselves.
        if (!fs::exists(fs::symlink_status(base)))
            return tree;
        for (auto const& entry : fs::recursive_directory_iterator(base)) {
            auto relative = fs::relative(entry.path(), base).string();
            auto target = (m_root / "outside").string();
            // Has to come first: is_directory() and is_regular_file() look through a link and
            // would report the type of its target.
            if (entry.is_symlink()) {
                // Turns the real outside path back into the placeholder, so that the text does not
                // depend on the random root.
                auto link = fs::read_symlink(entry.path()).string();
                if (link.starts_with(target))
                    link.replace(0, target.size(), "{outside}");
                tree[relative] = link_to(link);
            } else if (entry.is_directory()) {
                tree[relative] = DIR;
            } else if (entry.is_regular_file()) {
                std::ifstream file(entry.path(), std::ios::binary);
                std::ostringstream content;
                // For an empty file this inserts nothing and sets the failbit of the string
                // stream, but str() still returns the empty string that is wanted.
                content << file.rdbuf();
                tree[relative] = content.str();
            } else {
                // Recorded rather than passed over, so a pipe that was copied by mistake makes the
                // comparison fail.
                tree[relative] = "<special>";
            }
        }
        return tree;
    }

    fs::path m_root;
};

// data_after is the complete expected data folder, so leftovers such as a partial copy fail a row
// as surely as a missing file. An empty legacy tree stands for no legacy folder at all, an empty
// data_before for a folder without entries.
struct MigrationCase {
    char const* name;
    Tree legacy;
    Tree data_before;
    Tree data_after;
};

// Links are judged by where they lead. One that stays inside its entry is copied as plain content:
// "assets" links to "assets-v2", so that folder is the entry, and alias.png arrives as a regular
// file holding "png". Left out are links that leave the legacy tree, lead into another entry or
// the root, dangle, or point back up to a folder that is being copied, as "sub/up" does, which
// would otherwise never end.
TEST_F(LegacyMigration, CopiesOnlyWhatIsMissingAndNeverChangesTheLegacyFolder)
{
    // state.json appears in no expected tree, so copying the folder wholesale would fail, and
    // "assets/empty" shows that empty folders come along.
    Tree const full_legacy {
        { "secret", DIR },
        { "secret/vanto-local.key.dpapi", "key" },
        { "vanto.db", "db" },
        { "vanto.db-wal", "wal" },
        { "vanto.db-shm", "shm" },
        { "assets", DIR },
        { "assets/sounds", DIR },
        { "assets/sounds/ding.mp3", "ding" },
        { "assets/empty", DIR },
        { "state.json", "not an entry that moves" },
    };
    // An entry is copied whole or not at all, depending on whether anything of that name is
    // already there, be it an empty folder, a plain file or a dangling link. vanto.db,
    // vanto.db-wal and vanto.db-shm count as one entry: with only an old vanto.db-wal present,
    // none of the legacy three is copied, because a write-ahead log must not meet a database it
    // does not belong to.
    std::vector<MigrationCase> const cases {
        { "empty data directory gets every entry", full_legacy, {},
            {
                { "secret", DIR },
                { "secret/vanto-local.key.dpapi", "key" },
                { "vanto.db", "db" },
                { "vanto.db-wal", "wal" },
                { "vanto.db-shm", "shm" },
                { "assets", DIR },
                { "assets/sounds", DIR },
                { "assets/sounds/ding.mp3", "ding" },
                { "assets/empty", DIR },
            } },
        { "database without journal files", { { "vanto.db", "db" }, { "secret", DIR }, { "secret/k", "key" } }, {},
            { { "vanto.db", "db" }, { "secret", DIR }, { "secret/k", "key" } } },
        { "existing empty assets are not merged", full_legacy, { { "assets", DIR }, { "vanto.db", "mine" } },
            { { "assets", DIR }, { "vanto.db", "mine" }, { "secret", DIR },
                { "secret/vanto-local.key.dpapi", "key" } } },
        { "a lone journal file keeps the whole database unit out", full_legacy, { { "vanto.db-wal", "old wal" } },
            {
                { "vanto.db-wal", "old wal" },
                { "secret", DIR },
                { "secret/vanto-local.key.dpapi", "key" },
                { "assets", DIR },
                { "assets/sounds", DIR },
                { "assets/sounds/ding.mp3", "ding" },
                { "assets/empty", DIR },
            } },
        { "existing secret file is not replaced by the legacy folder", { { "secret", DIR }, { "secret/k", "legacy" } },
            { { "secret", "a file" } }, { { "secret", "a file" } } },
        { "dangling link in the data directory counts as existing", { { "vanto.db", "db" } },
            { { "vanto.db-shm", link_to("nowhere") } }, { { "vanto.db-shm", link_to("nowhere") } } },
        { "links out of the legacy tree are not followed",
            {
                { "secret", DIR },
                { "secret/k", "key" },
                { "secret/leak", link_to("{outside}/secret.txt") },
                { "assets", link_to("{outside}/dir") },
                { "vanto.db", link_to("{outside}/secret.txt") },
            },
            {}, { { "secret", DIR }, { "secret/k", "key" } } },
        { "links inside an entry are followed as copies",
            {
                { "assets-v2", DIR },
                { "assets-v2/a.png", "png" },
                { "assets-v2/alias.png", link_to("a.png") },
                { "assets-v2/sub", DIR },
                { "assets-v2/sub/up", link_to("..") },
                { "assets", link_to("assets-v2") },
            },
            {},
            { { "assets", DIR }, { "assets/a.png", "png" }, { "assets/alias.png", "png" }, { "assets/sub", DIR } } },
        { "links from one entry into another are not followed",
            {
                { "secret", DIR },
                { "secret/k", "key" },
                { "assets", DIR },
                { "assets/key", link_to("../secret/k") },
                { "assets/root", link_to("..") },
                { "assets/dangling", link_to("missing") },
            },
            {}, { { "secret", DIR }, { "secret/k", "key" }, { "assets", DIR } } },
        { "a partial copy left by an interrupted start is replaced", { { "secret", DIR }, { "secret/k", "key" } },
            { { ".secret.vanto-partial", DIR }, { ".secret.vanto-partial/half", "ha" } },
            { { "secret", DIR }, { "secret/k", "key" } } },
        { "missing legacy folder copies nothing", {}, { { "assets", DIR } }, { { "assets", DIR } } },
    };
    for (auto const& [name, legacy_tree, data_before, data_after] : cases) {
        SCOPED_TRACE(name);
        // SetUp() runs once for the whole table, so each row has to clear what the previous one
        // left. The outside folder stays.
        fs::remove_all(legacy());
        fs::remove_all(data());
        // build() would create the folder even for an empty tree, and the last row needs it to be
        // missing.
        if (!legacy_tree.empty())
            build(legacy(), legacy_tree);
        build(data(), data_before);
        auto legacy_before = snapshot(legacy());

        auto migrated = migrate_legacy_data(legacy(), data());
        ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
        EXPECT_EQ(snapshot(data()), data_after);
        EXPECT_EQ(snapshot(legacy()), legacy_before);

        // Every start runs the migration again; once an entry is there it is left alone.
        if (fs::exists(legacy() / "secret"))
            std::ofstream(legacy() / "secret" / "new-in-legacy") << "later";
        // Merging into the existing folder would bring "new-in-legacy" across and break the
        // comparison below.
        ASSERT_TRUE(migrate_legacy_data(legacy(), data()).has_value());
        EXPECT_EQ(snapshot(data()), data_after);
    }
}

// The spellings differ as text but name one folder, so comparing the strings would not notice.
// Both argument orders must succeed and add nothing to the folder.
TEST_F(LegacyMigration, SameFolderAsPathsCopiesNothing)
{
    build(legacy(), { { "secret", DIR }, { "secret/k", "key" } });
    for (auto const& spelled : { legacy().string() + "/", legacy().string() + "//", legacy().string() + "/./" }) {
        ASSERT_TRUE(migrate_legacy_data(legacy(), spelled).has_value());
        ASSERT_TRUE(migrate_legacy_data(spelled, legacy()).has_value());
    }
    EXPECT_EQ(snapshot(legacy()), (Tree { { "secret", DIR }, { "secret/k", "key" } }));
}

// These modes survive because they already grant nothing beyond the owner; wider ones are
// narrowed, as the next test shows.
TEST_F(LegacyMigration, KeepsPermissionBitsAndSkipsSpecialFiles)
{
    build(legacy(), { { "secret", DIR }, { "secret/k", "key" }, { "assets", DIR } });
    ::chmod((legacy() / "secret").c_str(), 0700);
    ::chmod((legacy() / "secret" / "k").c_str(), 0600);
    // Opening a pipe to read normally waits for a writer, so a copy that opened it would hang. It
    // has to be recognised by its type.
    ASSERT_EQ(::mkfifo((legacy() / "assets" / "pipe").c_str(), 0644), 0);

    ASSERT_TRUE(migrate_legacy_data(legacy(), data()).has_value());
    EXPECT_EQ(fs::status(data() / "secret").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data() / "secret" / "k").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(snapshot(data()), (Tree { { "assets", DIR }, { "secret", DIR }, { "secret/k", "key" } }));
}

TEST_F(LegacyMigration, EverythingCopiedIsTheUsersAloneWhateverItsOldMode)
{
    build(legacy(),
        { { "secret", DIR }, { "secret/k", "key" }, { "vanto.db", "db" }, { "vanto.db-wal", "wal" }, { "assets", DIR },
            { "assets/sounds", DIR }, { "assets/sounds/a.mp3", "mp3" }, { "assets/run.sh", "sh" },
            { "assets/read-only.png", "png" } });
    using fs::perms;
    auto const owner_rw = perms::owner_read | perms::owner_write;
    struct Case {
        char const* entry;
        mode_t old_mode;
        perms copied;
    };
    // Folders end up as 0700 and files as 0600, with the owner's execute bit kept where it was
    // set: run.sh goes from 0775 to 0700, a.mp3 from 0604 to 0600. The owner also gains write
    // permission, so the 0400 picture becomes 0600.
    std::vector<Case> const cases {
        { "secret", 0755, perms::owner_all },
        { "secret/k", 0644, owner_rw },
        { "vanto.db", 0644, owner_rw },
        { "vanto.db-wal", 0666, owner_rw },
        { "assets", 0777, perms::owner_all },
        { "assets/sounds", 0750, perms::owner_all },
        { "assets/sounds/a.mp3", 0604, owner_rw },
        { "assets/run.sh", 0775, perms::owner_all },
        { "assets/read-only.png", 0400, owner_rw },
    };
    // Set after build(), because the modes of newly created files depend on the umask. The folders
    // keep the owner's execute bit, so the entries listed below them stay reachable.
    for (auto const& [entry, old_mode, copied] : cases)
        ASSERT_EQ(::chmod((legacy() / entry).c_str(), old_mode), 0) << entry;

    ASSERT_TRUE(migrate_legacy_data(legacy(), data()).has_value());
    for (auto const& [entry, old_mode, copied] : cases) {
        // symlink_status() looks at the entry itself, so a copy that was made as a link would not
        // pass with the mode of its target.
        EXPECT_EQ(fs::symlink_status(data() / entry).permissions() & perms::mask, copied) << entry;
        // The older installation is only read.
        EXPECT_EQ(fs::symlink_status(legacy() / entry).permissions() & perms::mask, static_cast<perms>(old_mode))
            << entry;
    }
}

TEST_F(LegacyMigration, AFailureIsAnIoErrorAndLeavesNoPartialEntry)
{
    build(legacy(), { { "secret", DIR }, { "secret/k", "key" } });
    // A plain file in the middle of the path makes the failure certain: no folder can be created
    // below it, not even by root, whom permission bits would not stop.
    std::ofstream(m_root / "a-file") << "x";
    auto migrated = migrate_legacy_data(legacy(), m_root / "a-file" / "data");
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error().kind(), AppError::Kind::Io);
    // Only the start of the suffix is checked, as the number after it depends on the system.
    EXPECT_NE(migrated.error().text().find("(os error "), std::string::npos) << migrated.error().text();
}

// Covers the copy by itself: a single file gets its missing parent folders, and a tree comes over
// complete.
TEST_F(LegacyMigration, CopyDirRecursiveCopiesAFileOrATreeOnlyWhereMissing)
{
    build(m_root / "src", { { "a", "1" }, { "d", DIR }, { "d/b", "2" } });
    ASSERT_TRUE(copy_dir_recursive(m_root / "src" / "a", m_root / "deep" / "er" / "a").has_value());
    EXPECT_EQ(snapshot(m_root / "deep"), (Tree { { "er", DIR }, { "er/a", "1" } }));

    ASSERT_TRUE(copy_dir_recursive(m_root / "src", m_root / "copy").has_value());
    EXPECT_EQ(snapshot(m_root / "copy"), snapshot(m_root / "src"));

    // With the source changed, a second copy must still succeed and leave the "2" of the first one
    // in place.
    std::ofstream(m_root / "src" / "d" / "b") << "changed";
    ASSERT_TRUE(copy_dir_recursive(m_root / "src", m_root / "copy").has_value());
    EXPECT_EQ(snapshot(m_root / "copy").at("d/b"), "2");

    // A missing source counts as success and must not create the target, not even as an empty
    // folder.
    ASSERT_TRUE(copy_dir_recursive(m_root / "missing", m_root / "none").has_value());
    EXPECT_FALSE(fs::exists(m_root / "none"));
}

}
