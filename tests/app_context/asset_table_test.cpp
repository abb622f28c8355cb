/*
 * Tests how embedded files are stored, decompressed, kept in memory and found by request path. A
 * fixture table holds one Brotli stream per distinct content under slash keys, and what comes out
 * is compared with the fixture files read from disk, so the expected contents do not come from the
 * code under test. Other tests change the constructor's limits on content size, kept memory and
 * memory files, or pass a table with altered entries. The resolve tests cover the step from path
 * to key, with the index page as the last resort. A table only views its entries, so an altered
 * entry list must live as long as the assets using it.
 */
#include "app_context/asset_table.hpp"
#include "app_context/fixture_assets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

using namespace vanto;

namespace {

// Turns bytes into text of the same length, zero bytes included, so that a failed comparison
// prints readable content.
std::string as_text(std::vector<std::uint8_t> const& bytes) { return { bytes.begin(), bytes.end() }; }

// Reads a fixture file unchanged, in binary mode. The path must be relative: joining one that
// starts with a slash would replace the base directory, which is why callers cut the first
// character off a key. A file that cannot be opened reads as an empty string.
std::string fixture_file(std::string const& relative)
{
    std::ifstream input(std::filesystem::path(FIXTURE_ASSETS_DIR) / relative, std::ios::binary);
    return { std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>() };
}

// The digest as the sha256sum program computes it, in base64, as an independent oracle.
std::string sha256sum_base64(std::string const& relative)
{
    // The quotes keep a directory name with spaces together as one shell argument.
    auto command = "sha256sum '" + (std::filesystem::path(FIXTURE_ASSETS_DIR) / relative).string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    // The program prints 64 hex digits and then the file name; only the digits are read, and the
    // 65th byte stays zero to end the string.
    char hex[65] = {};
    auto read = std::fread(hex, 1, 64, pipe);
    pclose(pipe);
    // Fewer digits mean the command did not deliver a digest. The empty result then fails the
    // caller's comparison.
    if (read != 64)
        return {};
    std::string digest;
    // Two hex digits make one byte, so ff becomes 255 and the 64 digits become 32 bytes.
    for (int i = 0; i < 64; i += 2)
        digest.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Three bytes form 24 bits, written as four characters of 6 bits. The 32 bytes give ten full
    // groups and a last one of two bytes, so the result has 44 characters and ends in a single =.
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        // The cast to an unsigned byte comes first because a plain char of 0x80 or more may be
        // negative, and its sign bits would spill over the rest of the block.
        std::uint32_t block = static_cast<std::uint8_t>(digest[i]) << 16;
        if (i + 1 < digest.size())
            block |= static_cast<std::uint8_t>(digest[i + 1]) << 8;
        if (i + 2 < digest.size())
            block |= static_cast<std::uint8_t>(digest[i + 2]);
        encoded.push_back(ALPHABET[(block >> 18) & 63]);
        encoded.push_back(ALPHABET[(block >> 12) & 63]);
        encoded.push_back(i + 1 < digest.size() ? ALPHABET[(block >> 6) & 63] : '=');
        encoded.push_back(i + 2 < digest.size() ? ALPHABET[block & 63] : '=');
    }
    return encoded;
}

// Gives a new object on each call, so nothing kept by one test is seen by another.
EmbeddedAssets fixture_assets() { return EmbeddedAssets(fixture_asset_table()); }

// The fixture's table with the size of /tiktok.html one byte short of what its stream gives.
struct CutTable {
    // Copies the entries before changing one, since the generated table is shared by all tests,
    // and then points the table at the copy. The table views this object's own vector, so use the
    // object in place and keep it alive as long as the assets built from it.
    CutTable()
        : entries(table.entries.begin(), table.entries.end())
    {
        for (auto& entry : entries) {
            if (entry.key == "/tiktok.html")
                entry.size -= 1;
        }
        table.entries = entries;
    }

    // Must stay declared before the entries: members are initialised in this order, and the
    // entries are copied from the table.
    EmbeddedAssetTable table = fixture_asset_table();
    std::vector<AssetEntry> entries;
};

}

TEST(AssetTableGenerator, EmbedsEveryFileUnderItsSlashKeyInByteOrder)
{
    auto table = fixture_asset_table();
    std::vector<std::string> keys;
    for (auto const& entry : table.entries)
        keys.emplace_back(entry.key);
    // Byte order puts capitals before small letters, so /Case.txt comes ahead of
    // /broken-utf8.html.
    std::vector<std::string> expected = { "/Case.txt", "/broken-utf8.html", "/dup/one.txt", "/dup/two.txt",
        "/empty.txt", "/index.html", "/overlay/chat.html", "/overlay/gift/index.html", "/scripts/app.js",
        "/scripts/other.js", "/tiktok.html" };
    EXPECT_EQ(keys, expected);

    auto assets = fixture_assets();
    for (auto const& key : expected)
        EXPECT_EQ(as_text(*assets.get_embedded_asset(key)), fixture_file(key.substr(1))) << key;
}

TEST(AssetTableGenerator, IdenticalFilesShareOneStreamAndDistinctStreamsDiffer)
{
    auto assets = fixture_assets();
    // Keyed by address and length, so files that share a stream fall on one element.
    std::map<std::pair<std::uint8_t const*, std::size_t>, std::string_view> streams;
    std::set<std::string> contents;
    for (auto const& [key, stored] : assets.iterate_assets()) {
        // True only the first time a stream is seen. Its content must then be new as well;
        // otherwise two streams would hold the same file.
        if (streams.emplace(std::pair(stored.data(), stored.size()), key).second) {
            EXPECT_TRUE(contents.insert(as_text(*assets.get_embedded_asset(key))).second) << key;
        }
    }
    // Eleven keys but ten streams, because the two files under /dup are identical.
    EXPECT_EQ(assets.iterate_assets().size(), 11u);
    EXPECT_EQ(streams.size(), 10u);

    auto one = lookup_asset_entry(assets.table(), "/dup/one.txt");
    auto two = lookup_asset_entry(assets.table(), "/dup/two.txt");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->offset, two->offset);
    EXPECT_EQ(one->size, two->size);
}

TEST(AssetTableGenerator, EveryStreamDeclaresA22BitWindow)
{
    // RFC 7932: WBITS 22 is the bit 1 followed by the three bits 101, low bits first.
    for (auto const& [key, stored] : fixture_assets().iterate_assets()) {
        ASSERT_FALSE(stored.empty()) << key;
        // The first bit adds 1 and the next three, worth 5, add 5 * 2, which makes 11, or 0x0b.
        // The mask drops the upper four bits, which belong to what follows in the stream.
        EXPECT_EQ(stored[0] & 0x0f, 0x0b) << key;
    }
}

TEST(AssetTableGenerator, ScriptHashesAreTheSha256OfEachScript)
{
    auto assets = fixture_assets();
    auto hashes = assets.script_hashes_for("/tiktok.html");
    ASSERT_EQ(hashes.size(), 2u);
    // Collected in a set because the order of the hashes is not part of the check.
    std::set<std::string> texts;
    for (auto const& hash : hashes) {
        EXPECT_EQ(hash.kind, ScriptHashKind::Script);
        // Two quotes, the 7 characters of sha256- and 44 of base64 make 53.
        EXPECT_EQ(hash.text.size(), 53u);
        texts.emplace(hash.text);
    }
    std::set<std::string> expected = {
        "'sha256-" + sha256sum_base64("scripts/app.js") + "'",
        "'sha256-" + sha256sum_base64("scripts/other.js") + "'",
    };
    EXPECT_EQ(texts, expected);
    // The hashes do not depend on the page: even a key that is not in the table gets both.
    EXPECT_EQ(assets.script_hashes_for("/any/page.html").size(), 2u);
}

TEST(EmbeddedAssets, KeysAreExactCaseSensitiveBytes)
{
    auto assets = fixture_assets();
    struct Case {
        char const* key;
        bool found;
    };
    // Lookup by key does no normalising at all: a missing slash, a missing .html, another case or
    // a trailing space each finds nothing. Those fallbacks belong to the resolve functions.
    for (auto [key, found] : std::initializer_list<Case> {
             { "/Case.txt", true },
             { "/case.txt", false },
             { "/CASE.TXT", false },
             { "/tiktok.html", true },
             { "tiktok.html", false },
             { "/overlay/chat", false },
             { "/overlay/chat.html", true },
             { "/overlay/chat.html ", false },
             { "", false },
             { "/", false },
         })
        EXPECT_EQ(assets.get_embedded_asset(key).has_value(), found) << key;
    // An empty file is a present value with no bytes, unlike a missing key, which gives no value.
    EXPECT_EQ(assets.get_embedded_asset("/empty.txt"), std::vector<std::uint8_t> {});
}

TEST(EmbeddedAssets, AStreamCutShortGivesNothing)
{
    CutTable cut;
    EmbeddedAssets assets(cut.table);
    // The recorded size is checked against what the stream yields, and one byte of difference is
    // enough to refuse it. The other entries of the table stay usable.
    EXPECT_FALSE(assets.get_embedded_asset("/tiktok.html"));
    EXPECT_TRUE(assets.get_embedded_asset("/index.html"));
}

TEST(EmbeddedAssets, ContentOverTheSizeLimitGivesNothing)
{
    auto table = fixture_asset_table();
    auto size = fixture_file("tiktok.html").size();
    // The limit is inclusive: content of exactly that size passes, and a limit one byte lower
    // refuses it.
    EXPECT_TRUE(EmbeddedAssets(table, size).get_embedded_asset("/tiktok.html"));
    EXPECT_FALSE(EmbeddedAssets(table, size - 1).get_embedded_asset("/tiktok.html"));
}

TEST(EmbeddedAssets, KeptFilesAreTheOriginalBytesWithTheirStoredStream)
{
    auto table = fixture_asset_table();
    EmbeddedAssets assets(table);
    for (auto const& entry : table.entries) {
        std::string key(entry.key);
        auto kept = assets.kept_asset(key);
        ASSERT_TRUE(kept) << key;
        if (key == "/broken-utf8.html") {
            // Served repaired, so its stream no longer stands for what is served.
            EXPECT_EQ(kept->bytes, "<!doctype html><p>bad \xEF\xBF\xBD byte</p>\n");
            EXPECT_EQ(kept->brotli, "");
            continue;
        }
        EXPECT_EQ(kept->bytes, fixture_file(key.substr(1))) << key;
        auto stored = assets.stored_bytes(entry);
        EXPECT_EQ(kept->brotli, std::string(stored.begin(), stored.end())) << key;
        auto const* data = reinterpret_cast<std::uint8_t const*>(kept->brotli.data());
        // The kept stream must decompress to the kept bytes, so that a reply may use either form
        // for the same content.
        EXPECT_EQ(as_text(*brotli_decompress(std::span(data, kept->brotli.size()), MAX_ASSET_BYTES)), kept->bytes)
            << key;
    }
    EXPECT_EQ(assets.kept_asset("/tiktok.html")->content_type, "text/html");
    EXPECT_FALSE(assets.kept_asset("/no-such-file"));
}

TEST(EmbeddedAssets, AFileServedTwiceIsDecompressedOnce)
{
    auto table = fixture_asset_table();
    EmbeddedAssets assets(table);
    EXPECT_EQ(assets.kept_bytes(), 0u);
    auto first = assets.kept_asset("/tiktok.html");
    auto kept = assets.kept_bytes();
    // Both forms count towards the total, the plain bytes and the compressed stream.
    EXPECT_EQ(kept, first->bytes.size() + first->brotli.size());
    // The same kept object, and nothing more held for it.
    EXPECT_EQ(assets.kept_asset("/tiktok.html").get(), first.get());
    // Arriving through the .html fallback still ends at the same key, and so at the same object.
    EXPECT_EQ(resolve_shared_asset(assets, "/tiktok")->asset.get(), first.get());
    EXPECT_EQ(assets.kept_bytes(), kept);
}

TEST(EmbeddedAssets, KeepsNoMoreThanItsBoundAndServesTheRestAnyway)
{
    auto table = fixture_asset_table();
    auto page = fixture_file("tiktok.html");
    // Measures what keeping one file costs, using separate assets so that the object tested below
    // starts with nothing kept.
    auto cost = [&](char const* key) {
        auto kept = EmbeddedAssets(table).kept_asset(key);
        return kept->bytes.size() + kept->brotli.size();
    };
    auto index_cost = cost("/index.html");
    // The test needs the page to be the larger file, or it would fit within the bound as well.
    ASSERT_GT(cost("/tiktok.html"), index_cost);

    // Room for the index page, not for the larger one.
    EmbeddedAssets assets(table, MAX_ASSET_BYTES, index_cost);
    // Both results are held at once. If the first were released, the second could be placed at the
    // same address and the comparison of pointers would mean nothing.
    auto first = assets.kept_asset("/tiktok.html");
    auto second = assets.kept_asset("/tiktok.html");
    EXPECT_EQ(first->bytes, page);
    EXPECT_EQ(second->bytes, page);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(assets.kept_bytes(), 0u);
    // The cost equals the bound exactly and the page is still kept, so the bound is inclusive. The
    // refused page before it used up no room.
    EXPECT_EQ(assets.kept_asset("/index.html").get(), assets.kept_asset("/index.html").get());
    EXPECT_EQ(assets.kept_bytes(), index_cost);
}

TEST(EmbeddedAssets, LargeFilesAreAlsoHeldInASealedMemoryFile)
{
    auto table = fixture_asset_table();
    auto page = fixture_file("tiktok.html");
    // The last constructor argument is the size from which a file also gets a memory file. A page
    // of exactly that size gets one, while a threshold one byte higher, or the default, leaves it
    // without.
    for (auto [sendable_from, held] : std::initializer_list<std::pair<std::size_t, bool>> {
             { SENDABLE_ASSET_BYTES, false },
             { page.size(), true },
             { page.size() + 1, false },
         }) {
        EmbeddedAssets assets(table, MAX_ASSET_BYTES, MAX_KEPT_ASSET_BYTES, sendable_from);
        auto kept = assets.kept_asset("/tiktok.html");
        ASSERT_EQ(kept->file.valid(), held) << sendable_from;
        // The memory file holds the plain content a second time, so its size is added to the
        // total.
        EXPECT_EQ(assets.kept_bytes(), kept->bytes.size() + kept->brotli.size() + (held ? page.size() : 0));
        if (!held)
            continue;
        // One byte larger than the page, so that a memory file that is too long would show up in
        // the count pread returns.
        std::string read(page.size() + 1, '\0');
        EXPECT_EQ(::pread(kept->file.get(), read.data(), read.size(), 0), static_cast<ssize_t>(page.size()));
        read.resize(page.size());
        EXPECT_EQ(read, page);
        // Sealed: what every reply sends cannot change under them.
        EXPECT_EQ(::pwrite(kept->file.get(), "x", 1, 0), -1);
        EXPECT_EQ(::ftruncate(kept->file.get(), 0), -1);
    }
}

TEST(EmbeddedAssets, AStreamThatFailsIsTriedAgainNotKept)
{
    CutTable cut;
    EmbeddedAssets assets(cut.table);
    // Asked twice, so that the second call meets whatever the first failure left behind.
    EXPECT_FALSE(assets.kept_asset("/tiktok.html"));
    EXPECT_FALSE(assets.kept_asset("/tiktok.html"));
    EXPECT_EQ(assets.kept_bytes(), 0u);
    // Resolution goes on to the next candidate, as it does for a missing key.
    EXPECT_EQ(resolve_shared_asset(assets, "/tiktok")->key, "/index.html");
}

TEST(BrotliDecompress, RefusesDamagedAndTrailingBytes)
{
    auto table = fixture_asset_table();
    EmbeddedAssets assets(table);
    auto stored = assets.stored_bytes(*lookup_asset_entry(table, "/tiktok.html"));
    std::vector<std::uint8_t> bytes(stored.begin(), stored.end());

    // Shows that the untouched stream is accepted, so the refusals below come from the changes
    // made to it.
    EXPECT_TRUE(brotli_decompress(bytes, MAX_ASSET_BYTES));
    auto trailing = bytes;
    // The stream itself is still complete; one byte left over after its end is enough for a
    // refusal.
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing, MAX_ASSET_BYTES));
    // No input is not an empty file: even /empty.txt has a stream with bytes in it.
    EXPECT_FALSE(brotli_decompress({}, MAX_ASSET_BYTES));
    std::vector<std::uint8_t> garbage = { 0xff, 0xff, 0xff, 0xff };
    EXPECT_FALSE(brotli_decompress(garbage, MAX_ASSET_BYTES));
}

TEST(ResolveAsset, FallsBackThroughHtmlAndIndexPages)
{
    auto assets = fixture_assets();
    struct Case {
        std::string path;
        char const* key;
    };
    // Escapes are decoded before the path is split, so %2F separates components like a slash.
    // Empty and . components are dropped, and a backslash counts as a slash. A .. is not
    // collapsed, so such a path matches no key and ends at the index page, as does the bad escape
    // %zz.
    for (auto const& [path, key] : std::initializer_list<Case> {
             { "tiktok.html", "/tiktok.html" },
             { "/tiktok.html", "/tiktok.html" },
             { "/tiktok.html/", "/tiktok.html" },
             { "/tiktok", "/tiktok.html" },
             { "", "/index.html" },
             { "/", "/index.html" },
             { "/overlay/chat", "/overlay/chat.html" },
             { "/overlay/chat/", "/overlay/chat.html" },
             { "/overlay%2Fchat", "/overlay/chat.html" },
             { "/overlay%2fchat.html", "/overlay/chat.html" },
             { "\\overlay\\chat", "/overlay/chat.html" },
             { "/./overlay//chat.html", "/overlay/chat.html" },
             { "/overlay/gift", "/overlay/gift/index.html" },
             { "/Case.txt", "/Case.txt" },
             { "/case.txt", "/index.html" },
             { "/no/such/page", "/index.html" },
             { "/overlay/x/../chat.html", "/index.html" },
             { "/%2e%2e/tiktok.html", "/index.html" },
             { "/overlay%zzchat", "/index.html" },
             { "/dup/one.txt", "/dup/one.txt" },
         }) {
        auto resolved = resolve_asset(assets, path);
        ASSERT_TRUE(resolved) << path;
        EXPECT_EQ(resolved->key, key) << path;
        // Compared with the file of the key found, not of the path asked for, so the index page's
        // content is expected wherever the fallback applies.
        EXPECT_EQ(as_text(resolved->bytes), fixture_file(std::string(key).substr(1))) << path;
    }
}

TEST(ResolveAsset, ADecodedPathIsNotDecodedAgain)
{
    auto assets = fixture_assets();
    struct Case {
        char const* path;
        char const* key;
    };
    // Here a percent sign is an ordinary character. /overlay%2Fchat is therefore looked up
    // literally and falls back to the index page, although resolve_asset finds the chat page for
    // it. Slashes and backslashes are still tidied.
    for (auto const& [path, key] : std::initializer_list<Case> {
             { "/overlay/chat", "/overlay/chat.html" },
             { "/overlay/chat//", "/overlay/chat.html" },
             { "overlay\\chat", "/overlay/chat.html" },
             { "/overlay%2Fchat", "/index.html" },
             { "/overlay%252Fchat", "/index.html" },
             { "", "/index.html" },
         }) {
        auto resolved = resolve_decoded_asset(assets, path);
        ASSERT_TRUE(resolved) << path;
        EXPECT_EQ(resolved->key, key) << path;
    }
}

TEST(ResolveAsset, HtmlComesBackAsValidUtf8)
{
    auto resolved = resolve_asset(fixture_assets(), "/broken-utf8");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->key, "/broken-utf8.html");
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing where the file's
    // bytes are not valid.
    EXPECT_EQ(as_text(resolved->bytes), "<!doctype html><p>bad \xEF\xBF\xBD byte</p>\n");
}

TEST(EmbeddedAssetContentType, BytesFirstThenTheExtensionThenAPage)
{
    using namespace std::string_literals;
    // The bytes are a std::string because many samples contain zero bytes; the s suffix keeps
    // their full length, where a plain C string would end at the first zero.
    struct Case {
        char const* key;
        std::string bytes;
        char const* type;
    };
    auto const png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
    auto const icon = "\0\0\x01\0\x01\0\x10\x10"s;
    // The video sample is split into two literals because the f of ftyp would otherwise be read as
    // another digit of \x18. Near the end, a name without an extension gives
    // application/octet-stream, an unknown extension gives text/html, and so does empty content,
    // even for a .png. A dot in a directory name is not an extension.
    for (auto const& [key, bytes, type] : std::initializer_list<Case> {
             // The bytes win over a misleading extension.
             { "/images/logo.txt", png, "image/png" },
             { "/favicon.ico", icon, "image/vnd.microsoft.icon" },
             { "/sound/ding.mp3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg" },
             { "/sound/raw.mp3", "\xFF\xFB\x90\x64"s, "audio/mpeg" },
             { "/clip",
                 "\0\0\0\x18"
                 "ftypmp42\0\0\0\0"s,
                 "video/mp4" },
             { "/image.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp" },
             { "/font.woff2", "wOF2\0\x01\0\0"s, "application/font-woff" },
             // Text is not recognised from the bytes: the extension decides.
             { "/favicon.ico", "not really an icon", "image/vnd.microsoft.icon" },
             { "/data.json", "<!doctype html><p>page</p>", "application/json" },
             { "/app.js", "export {}", "text/javascript" },
             { "/app.mjs", "export {}", "text/javascript" },
             { "/theme.less", "a{}", "text/css" },
             { "/table.csv", "a,b", "text/csv" },
             { "/meta.jsonld", "{}", "application/ld+json" },
             { "/notes.txt", "plain", "text/plain" },
             { "/index.html", "<p>page</p>", "text/html" },
             // An SVG is judged by its extension even when its bytes look binary.
             { "/icon.svg", png, "image/svg+xml" },
             { "/blob.bin", "\x01\x02"s, "application/octet-stream" },
             { "/LICENSE", "text", "application/octet-stream" },
             { "/dir.d/LICENSE", "text", "application/octet-stream" },
             { "/page.xyz", "text", "text/html" },
             { "/empty.png", "", "text/html" },
         }) {
        auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
        EXPECT_EQ(embedded_asset_content_type(key, std::span(data, bytes.size())), type) << key;
    }
}

TEST(ResolveAsset, AnswersTheContentTypeOfTheKeyFound)
{
    auto assets = fixture_assets();
    // The path has no extension, which alone would give application/octet-stream; the type comes
    // from the key /tiktok.html.
    EXPECT_EQ(resolve_asset(assets, "/tiktok")->content_type, "text/html");
    EXPECT_EQ(resolve_asset(assets, "/scripts/app.js")->content_type, "text/javascript");
    EXPECT_EQ(resolve_asset(assets, "/Case.txt")->content_type, "text/plain");
}

TEST(ResolveAsset, NotFoundOnlyWhenTheIndexPageIsMissing)
{
    auto table = fixture_asset_table();
    // Holds the shortened list that the changed table views, so it must outlive the assets below.
    std::vector<AssetEntry> entries;
    for (auto const& entry : table.entries) {
        if (entry.key != "/index.html")
            entries.push_back(entry);
    }
    // The copy keeps the table's other fields and only its entries are replaced, so the remaining
    // offsets still find their streams.
    auto without_index = table;
    without_index.entries = entries;
    EmbeddedAssets assets(without_index);
    // With the last resort gone, an unknown path gives nothing, while a path that finds its own
    // page is not affected.
    EXPECT_FALSE(resolve_asset(assets, "/no/such/page"));
    EXPECT_TRUE(resolve_asset(assets, "/tiktok"));
}

TEST(AssetKeyForPath, JoinsComponentsAndKeepsDotDot)
{
    // The key always starts with one slash, whether or not the path had one, and an empty path
    // gives the slash alone. Keeping .. as a component means a/../b becomes /a/../b and not /b, so
    // it cannot reach another file's key.
    EXPECT_EQ(asset_key_for_path("a/b"), "/a/b");
    EXPECT_EQ(asset_key_for_path("a\\b//c/./d"), "/a/b/c/d");
    EXPECT_EQ(asset_key_for_path("a/../b"), "/a/../b");
    EXPECT_EQ(asset_key_for_path(""), "/");
}
