/*
 * Tests that follow a downloaded package from names and paths to an installed folder. The early
 * tests check the pieces alone: folder names, relative paths, zip extraction and digest checks.
 * The later ones drive install_package_archive, which joins them, and compare the file tree with
 * what is expected. Archives are built in memory and manifests come from manifest_listing, whose
 * digests are worked out from bytes the test passes in, so a test can make the two agree or
 * differ. Each test that writes files uses a temporary folder of its own, so no state passes
 * between tests.
 */
#include "cloud/detail/files.hpp"
#include "cloud/package_fixture.hpp"
#include "cloud/package_install.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;
using test_support::TempDir;

// The digests come from the bytes given here, not from an archive. Listing "new" while the zip
// holds "tampered" is how a test gets a hash mismatch.
Json manifest_listing(std::vector<std::pair<std::string, std::string>> const& files)
{
    Json list = Json::array();
    for (auto const& [path, bytes] : files)
        list.push_back(Json { { "path", path }, { "sha256", detail::sha256_hex(bytes) } });
    return Json { { "v", 1 }, { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "files", list } };
}

// Unlike package_install_dir below, this function repairs its input instead of refusing it.
// Non-ASCII bytes are dropped, so "\xC3\x9Cmlaut" leaves "mlaut". When nothing usable is left, as
// with "---", the second argument is returned. Dots and dashes go at the ends but stay inside, so
// "1.0.0" is unchanged, and 150 letters are cut to 100.
TEST(PackageInstall, SanitizesSegments)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        { "  My Theme!  ", "my-theme" },
        { "---", "fallback" },
        { "1.0.0", "1.0.0" },
        { "\xC3\x9Cmlaut", "mlaut" },
        { "\xC3\xBC", "fallback" },
        { std::string(150, 'a'), std::string(100, 'a') },
        { "..a_b..", "a_b" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(sanitize_package_segment(test.input, "fallback"), test.expected) << test.input;
}

// An id or version that would need any repair is an error here, even for a single space at either
// end. Two different spellings can therefore not end up sharing one install folder.
TEST(PackageInstall, InstallDirAcceptsOnlyCanonicalSegments)
{
    for (char const* id : { "Neon", " neon", "neon/x", "", "..", "neon\\x" })
        EXPECT_EQ(package_install_dir("/d", id, "1.0").error().text(), PACKAGE_DIR_UNSAFE) << id;
    EXPECT_EQ(package_install_dir("/d", "neon", "1.0 ").error().text(), PACKAGE_DIR_UNSAFE);
    EXPECT_EQ(*package_install_dir("/d", "neon-glow", "1.2.0"), fs::path("/d/cache/overlay-packages/neon-glow/1.2.0"));
    EXPECT_TRUE(package_install_dir("/d", "package", "version"));
}

// A relative path is cleaned or refused, and the two slashes are not treated alike at the start:
// "/js/app.js" loses its slash and passes, while "\\x" is refused. Any ".." is refused even if the
// path would stay inside, as in "a/../b". Input that leaves no segment, such as "/" or ".", is
// refused too.
TEST(PackageInstall, SafeRelativePathRules)
{
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The entry with a NUL passes its length of 3, because a plain literal would end at the NUL
    // and test just "a".
    Case const cases[] = {
        { "/js/app.js", "js/app.js" },
        { "./js//app.js", "js/app.js" },
        { "  img\\logo.png ", "img/logo.png" },
        { "a/../b", std::nullopt },
        { "\\x", std::nullopt },
        { "C:x", std::nullopt },
        { "c:\\x", std::nullopt },
        { "\\\\server\\share\\x", std::nullopt },
        { "\\\\?\\C:\\x", std::nullopt },
        { "", std::nullopt },
        { "/", std::nullopt },
        { ".", std::nullopt },
        { std::string("a\0b", 3), std::nullopt },
        { "x\\y/../../z.txt", std::nullopt },
    };
    for (auto const& test : cases) {
        auto result = safe_relative_path(test.input);
        // generic_string gives forward slashes on each platform, so the expected texts need no
        // variants.
        EXPECT_EQ(result ? std::optional(result->generic_string()) : std::nullopt, test.expected) << test.input;
    }
}

// Extraction resolves ".." where safe_relative_path refuses it: "a/../b.txt" lands at "b.txt" with
// no folder "a" left in the listing. When a name occurs twice, the later member overwrites the
// earlier one.
TEST(PackageInstall, ExtractsFoldersAndFilesAtTheirPlaces)
{
    TempDir dir;
    auto zip = make_zip({ { "css/", "" }, { "css/a.css", "body{}" }, { "deep/er/x.txt", "x", 0 }, { "a/../b.txt", "b" },
        { "dup.txt", "first" }, { "dup.txt", "second" } });
    auto extracted = extract_package_zip(zip, dir.path() / "out");
    ASSERT_TRUE(extracted) << extracted.error().text();
    EXPECT_EQ(read_bytes(dir.path() / "out/css/a.css"), "body{}");
    EXPECT_EQ(read_bytes(dir.path() / "out/deep/er/x.txt"), "x");
    EXPECT_EQ(read_bytes(dir.path() / "out/b.txt"), "b");
    EXPECT_EQ(read_bytes(dir.path() / "out/dup.txt"), "second");
    EXPECT_EQ(tree_of(dir.path()),
        (std::vector<std::string> { "out/b.txt", "out/css/a.css", "out/deep/er/x.txt", "out/dup.txt" }));
}

// The expected text is searched for inside the error, not compared whole, so messages that carry
// more detail around it still match.
struct Hostile {
    char const* name;
    std::string zip;
    std::string expected;
};

// Builds archives that must each fail for one stated reason. Some are made by changing bytes of a
// finished zip, and those changes keep the length the same so that the offsets stored in the zip
// stay right.
std::vector<Hostile> hostile_archives()
{
    // The run of letters has to appear literally in the archive for the patch to find it. Eight
    // bytes are swapped for eight others, so the sizes still agree and the stored checksum is what
    // no longer fits.
    auto crc_broken = make_zip({ { "index.html", std::string(64, 'A'), 0 } });
    crc_broken = patch_all(std::move(crc_broken), std::string(8, 'A'), "AAAAAAAB");
    // Sets the "encrypted" flag in the local and central headers.
    auto encrypted = make_zip({ { "index.html", "hello", 0 } });
    // In the zip format the flags sit 6 bytes into a local header and 8 bytes into a central one,
    // and bit 0 means encrypted. The archive has one member, so its local header starts at byte 0
    // and the first central signature found is the right one.
    encrypted[6] = static_cast<char>(encrypted[6] | 1);
    encrypted[encrypted.find("PK\x01\x02") + 8] |= 1;
    // Eleven members, one more than the ten that small_limits allows.
    std::vector<ZipMember> many;
    for (int i = 0; i < 11; ++i)
        many.push_back({ "f" + std::to_string(i), "x" });
    // "x\\y/../../../z.txt" goes two folders down and three up, so it ends one above the root.
    // "/abs.txt" is refused here although safe_relative_path accepts a leading slash. Mode 0120777
    // marks a Unix symbolic link. In the total case each member is 700 KiB, under the 2 MiB entry
    // limit, but together they make 1400 KiB against a total of 1024 KiB.
    return {
        { "parent climb", make_zip({ { "../evil.txt", "x" } }), ZIP_PATH_UNSAFE },
        { "absolute", make_zip({ { "/abs.txt", "x" } }), ZIP_PATH_UNSAFE },
        { "backslash root", make_zip({ { "\\abs.txt", "x" } }), ZIP_PATH_UNSAFE },
        { "drive", make_zip({ { "C:\\x.txt", "x" } }), ZIP_PATH_UNSAFE },
        { "backslash climb", make_zip({ { "x\\y/../../../z.txt", "x" } }), ZIP_PATH_UNSAFE },
        { "NUL in name", patch_all(make_zip({ { "evil#.txt", "x" } }), "evil#", std::string("evil\0", 5)),
            ZIP_PATH_UNSAFE },
        { "link", make_zip({ { "link", "/etc/passwd", 0, 0120777 } }), ZIP_PATH_UNSAFE },
        { "entry bomb", make_zip({ { "big.bin", std::string(3 * 1024 * 1024, '\0') } }), ZIP_TOO_LARGE },
        { "total bomb",
            make_zip({ { "a.bin", std::string(700 * 1024, '\0') }, { "b.bin", std::string(700 * 1024, '\0') } }),
            ZIP_TOO_LARGE },
        { "too many entries", make_zip(many), ZIP_TOO_LARGE },
        { "CRC error", crc_broken, "CRC error" },
        { "encrypted", encrypted, "No password provided" },
        { "not a zip", "PK\x03\x04 nothing", "Not a zip archive" },
    };
}

// The hostile archives are sized against these numbers. Raising a limit without enlarging the
// matching archive would let it extract, and the test would then fail on another error.
ExtractLimits small_limits()
{
    return ExtractLimits { .max_entries = 10, .max_entry_bytes = 2 * 1024 * 1024, .max_total_bytes = 1024 * 1024 };
}

TEST(PackageInstall, HostileArchivesFailAndLeaveNothingBehind)
{
    for (auto const& test : hostile_archives()) {
        TempDir dir;
        auto data = dir.path() / "data";
        // Taken before the install so that a leftover from a failed attempt, staging files
        // included, shows up as a difference.
        auto before = tree_of(dir.path());
        auto manifest = manifest_listing({ { "index.html", "x" } });
        auto installed = install_package_archive(
            data, "neon-glow", "1.2.0", test.zip, manifest, ManualClock {}, InstallFiles::All, small_limits());
        // Stops the test here if an archive is accepted, since the next lines read an error that a
        // success does not have.
        ASSERT_FALSE(installed) << test.name;
        EXPECT_NE(installed.error().text().find(test.expected), std::string::npos)
            << test.name << ": " << installed.error().text();
        EXPECT_EQ(tree_of(dir.path()), before) << test.name;
    }
}

// The counterpart of the "backslash climb" archive: four folders down and four up ends exactly at
// the root, which is still inside. It shows that backslashes count as separators when the depth is
// worked out.
TEST(PackageInstall, BackslashClimbThatStaysInsideLandsAtItsNormalisedPlace)
{
    TempDir dir;
    auto zip = make_zip({ { "a\\b\\c\\d/../../../../x.txt", "x" } });
    ASSERT_TRUE(extract_package_zip(zip, dir.path() / "staging"));
    EXPECT_EQ(tree_of(dir.path()), std::vector<std::string> { "staging/x.txt" });
}

TEST(PackageInstall, VerifiesListedFiles)
{
    TempDir dir;
    write_bytes(dir.path() / "img/logo.png", "png");
    write_bytes(dir.path() / "index.html", "<html>");
    // The digest of "png" in capitals. It is right for img/logo.png and serves as the wrong digest
    // for index.html.
    auto upper = detail::sha256_hex("png");
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        char const* name;
        Json files;
        std::string expected;
    };
    // The first case passes because the path is normalised and the digest is compared without
    // regard to case or outer spaces. Errors quote the path as the manifest wrote it. The last two
    // cases expect the operating system's own wording, as Linux gives it.
    std::vector<Case> const cases = {
        { "dot path and padded upper-case digest",
            Json::array({ Json { { "path", "./img/logo.png" }, { "sha256", "  " + upper + " " } } }), "ok" },
        { "no list", nullptr, MANIFEST_FILES_MISSING },
        { "empty list", Json::array(), MANIFEST_FILES_EMPTY },
        { "element without path", Json::array({ Json { { "sha256", "00" } } }), MANIFEST_FILE_PATH_MISSING },
        { "blank digest", Json::array({ Json { { "path", "index.html" }, { "sha256", " " } } }),
            "File index.html tidak memiliki sha256." },
        { "climbing path", Json::array({ Json { { "path", "img/../logo.png" }, { "sha256", upper } } }),
            std::string(FILE_PATH_UNSAFE_PREFIX) + "img/../logo.png" },
        { "wrong digest", Json::array({ Json { { "path", "index.html" }, { "sha256", upper } } }),
            std::string(FILE_HASH_MISMATCH_PREFIX) + "index.html" },
        { "missing file", Json::array({ Json { { "path", "gone.js" }, { "sha256", upper } } }),
            "No such file or directory" },
        { "folder", Json::array({ Json { { "path", "img" }, { "sha256", upper } } }), "Is a directory" },
    };
    for (auto const& test : cases) {
        // A null in the table leaves "files" out of the manifest altogether, which is a different
        // error from an empty list.
        Json manifest { { "v", 1 } };
        if (!test.files.is_null())
            manifest["files"] = test.files;
        auto verified = verify_package_files(dir.path(), manifest);
        // A success is turned into the text "ok" so that one search covers passing and failing
        // cases alike.
        auto text = verified ? std::string("ok") : verified.error().text();
        EXPECT_NE(text.find(test.expected), std::string::npos) << test.name << ": " << text;
    }
}

// An installed version must survive a failed update untouched. The folder is therefore filled with
// an old copy first, then a bad archive is tried, then a good one.
TEST(PackageInstall, ReplacesAnInstalledVersionOnlyWithAVerifiedCopy)
{
    TempDir dir;
    auto data = dir.path() / "data";
    auto folder = data / "cache/overlay-packages/neon-glow/1.2.0";
    write_bytes(folder / "index.html", "old");

    auto manifest = manifest_listing({ { "index.html", "new" } });
    auto bad = make_zip({ { "index.html", "tampered" } });
    auto failed = install_package_archive(data, "neon-glow", "1.2.0", bad, manifest, ManualClock {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), std::string(FILE_HASH_MISMATCH_PREFIX) + "index.html");
    // The whole data folder is listed, so a staging folder with files left beside the installed
    // version would be noticed as well.
    EXPECT_EQ(tree_of(data), std::vector<std::string> { "cache/overlay-packages/neon-glow/1.2.0/index.html" });
    EXPECT_EQ(read_bytes(folder / "index.html"), "old");

    auto good = make_zip({ { "index.html", "new" }, { "extra.js", "unlisted" } });
    auto installed = install_package_archive(data, "neon-glow", "1.2.0", good, manifest, ManualClock {});
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(*installed, folder);
    EXPECT_EQ(read_bytes(folder / "index.html"), "new");
    // A digest in the signed manifest covers the whole archive, extras included.
    EXPECT_EQ(tree_of(data),
        (std::vector<std::string> {
            "cache/overlay-packages/neon-glow/1.2.0/extra.js", "cache/overlay-packages/neon-glow/1.2.0/index.html" }));
}

// With ListedOnly, files absent from the manifest are dropped without an error. The manifest says
// "./js/app.js" and the zip says "js/app.js", so matching has to work on normalised paths.
TEST(PackageInstall, ListedOnlyInstallLeavesUnlistedFilesOut)
{
    TempDir dir;
    auto manifest = manifest_listing({ { "./js/app.js", "app" } });
    auto zip
        = make_zip({ { "js/app.js", "app" }, { "index.html", "<script>unsigned</script>" }, { "js/other.js", "x" } });
    auto installed = install_package_archive(
        dir.path(), "neon-glow", "1.2.0", zip, manifest, ManualClock {}, InstallFiles::ListedOnly);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(tree_of(dir.path()), std::vector<std::string> { "cache/overlay-packages/neon-glow/1.2.0/js/app.js" });
}

// The archive and manifest are valid, so the id alone causes the refusal. The empty folder shows
// that not even the cache directory was created first.
TEST(PackageInstall, RefusesNonCanonicalIdsBeforeTouchingTheDisk)
{
    TempDir dir;
    auto zip = make_zip({ { "index.html", "x" } });
    auto installed = install_package_archive(
        dir.path(), "../x", "1", zip, manifest_listing({ { "index.html", "x" } }), ManualClock {});
    EXPECT_EQ(installed.error().text(), PACKAGE_DIR_UNSAFE);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}
}
