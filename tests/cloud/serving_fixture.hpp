/*
 * Gives the serving tests a harness with two installed versions of one package, plus helpers that
 * pick replies apart. Installing writes the files to the install folder, builds a manifest with
 * their digests, parses it and appends the record to the cached catalog in the store. The asset
 * and page calls then serve from that same state, so a test can change the store or the clock
 * between requests.
 */
#pragma once

#include "cloud/cloud_harness.hpp"
#include "cloud/package_assets.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_page.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace vanto::cloud::testing {

// Two installed versions of one package, served as the overlay server serves them, and the
// pieces of a reply the tests read.
inline std::string const PAGE_HTML = "<html><head><title>p</title></head><body>neon</body></html>";

// Installed packages written straight into the cache and the install folders.
class ServingHarness : public CloudHarness {
public:
    // The order matters to tests that address the cache by index: 1.2.0 is at 0 and 2.0.0 at 1.
    // The second version names its entry page with a backslash, while its file is listed with a
    // forward slash.
    ServingHarness()
    {
        install("neon-glow", "1.2.0", { { "index.html", PAGE_HTML }, { "img/a.png", "PNG" }, { "css/a.css", "b{}" } });
        install("neon-glow", "2.0.0", { { "pages/main.html", "bare page" } }, Json { { "entry", "pages\\main.html" } });
    }

    // Digests are computed from the same bytes that are written, so the manifest matches the disk.
    // Keys in extra are merged last and replace the standard ones. The parse result is
    // dereferenced unchecked, so the manifest must be a valid one.
    void install(std::string const& id, std::string const& version,
        std::vector<std::pair<std::string, std::string>> const& files, Json const& extra = Json::object())
    {
        auto folder = install_dir(id, version);
        Json listed = Json::array();
        for (auto const& [path, bytes] : files) {
            write_bytes(folder / path, bytes);
            listed.push_back(Json { { "path", path }, { "sha256", detail::sha256_hex(bytes) } });
        }
        Json manifest { { "v", 1 }, { "packageId", id }, { "version", version }, { "files", listed } };
        manifest.update(extra);
        add_record(*parse_package_manifest(folder, manifest, Json::object(), 0));
    }

    // Reads the whole catalog, appends and writes it back. An equal id and version is not
    // replaced, so installing one twice leaves two records.
    void add_record(Json record)
    {
        auto cache = *load_package_catalog(store.ref());
        cache["packages"].push_back(std::move(record));
        ASSERT_TRUE(store::kv_put(store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY, cache));
    }

    std::optional<CloudResponse> asset(std::string path, std::string query = "")
    {
        return serve_package_asset(
            context(), CloudRequest { .method = "GET", .path = std::move(path), .query = std::move(query) });
    }

    std::optional<CloudResponse> page(std::string path, std::string query = "")
    {
        return serve_package_page(
            context(), CloudRequest { .method = "GET", .path = std::move(path), .query = std::move(query) });
    }

    void put_token(std::string const& token, Json record)
    {
        ASSERT_TRUE(store::kv_put(store.ref(), PACKAGE_TOKENS_NAMESPACE, token, record));
    }
};

// The bytes a reply sends, whether held in memory or read from its file as it is written.
inline std::string sent_body(CloudResponse const& response)
{
    if (!response.file_body)
        return response.body;
    std::string bytes(response.file_body->length, '\0');
    // Reads from offset 0 without moving the file position, so the same reply can be read again. A
    // short read trims the result, and a failed one gives an empty string.
    auto got = ::pread(response.file_body->file.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

inline std::string header_of(CloudResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return "<none>";
}

// Expects exactly 48 lowercase hex digits closed by a double quote, as in an attribute value; a
// page without such a token gives an empty string.
inline std::string token_in(std::string const& page)
{
    std::smatch match;
    std::regex pattern("\\?token=([0-9a-f]{48})\"");
    return std::regex_search(page, match, pattern) ? match[1].str() : "";
}

inline Json body_of(CloudResponse const& response) { return Json::parse(response.body); }

}
