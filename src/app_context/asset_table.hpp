#pragma once

#include "common/file_descriptor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto {

// One embedded file: its key ("/" and the path under the front end's output folder) and
// where its Brotli stream lies in the table's payload. Files with equal bytes share a stream.
struct AssetEntry {
    std::string_view key;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

enum class ScriptHashKind : std::uint8_t { Script = 0 };

// "'sha256-" + base64 of a SHA-256 digest + "'", ready for a content-security policy.
struct ScriptHash {
    ScriptHashKind kind = ScriptHashKind::Script;
    std::string_view text;
};

struct PageScriptHashes {
    std::string_view page_key;
    std::span<ScriptHash const> hashes;
};

// The generated table, all of it in read-only data: entries sorted by key in byte order,
// the payload of concatenated streams, a hash per script, and per-page hashes sorted by page
// key (none in this program).
struct EmbeddedAssetTable {
    std::span<AssetEntry const> entries;
    std::span<std::uint8_t const> payload;
    std::span<ScriptHash const> script_hashes;
    std::span<PageScriptHashes const> page_script_hashes;
};

// The entry of exactly this key (case-sensitive bytes), or null.
AssetEntry const* lookup_asset_entry(EmbeddedAssetTable const& table, std::string_view key);

// No file's content grows past this once decompressed.
inline constexpr std::size_t MAX_ASSET_BYTES = 64 * 1024 * 1024;
// What the kept contents of every file may hold together. The front end holds a few MB, so
// every file of it is kept; past this a file is decompressed for each request instead.
inline constexpr std::size_t MAX_KEPT_ASSET_BYTES = 32 * 1024 * 1024;

// From this size up a kept file is also held in a sealed memory file, which replies send with
// sendfile: the socket then takes its pages as they are instead of a copy made for each reply,
// which is most of what sending a large file costs.
inline constexpr std::size_t SENDABLE_ASSET_BYTES = 256 * 1024;

// One file as it is served: decompressed once, then shared by every reply that sends it.
struct KeptAsset {
    // Pages (".html") repaired to valid UTF-8.
    std::string bytes;
    // embedded_asset_content_type of the key and bytes.
    std::string content_type;
    // The stored Brotli stream, for a client that takes it as it is; empty when the stream
    // is not `bytes` exactly (a page that needed repair).
    std::string brotli;
    // `bytes` again in a sealed memory file, for a file of SENDABLE_ASSET_BYTES or more; none
    // below that, or when the system refused one.
    FileDescriptor file;
};

// The table in its heap box, with its operations.
class EmbeddedAssets {
public:
    explicit EmbeddedAssets(EmbeddedAssetTable table, std::size_t max_asset_bytes = MAX_ASSET_BYTES,
        std::size_t max_kept_bytes = MAX_KEPT_ASSET_BYTES, std::size_t sendable_from = SENDABLE_ASSET_BYTES);

    // Called once by the shell while it sets up; there is nothing to prepare.
    void setup_assets() const { }
    // The decompressed content of the key; none for an absent key, a stream that does not
    // decompress completely, or content over the size limit.
    std::optional<std::vector<std::uint8_t>> get_embedded_asset(std::string_view key) const;
    // The file of the key as it is served, decompressed on its first use only, from any
    // thread; none where get_embedded_asset gives none. Kept while the kept total stays
    // within its bound, else made anew for this caller alone.
    std::shared_ptr<KeptAsset const> kept_asset(std::string_view key) const;
    // What the kept files hold together (their content, stream and memory file bytes).
    std::size_t kept_bytes() const { return m_kept_bytes.load(); }
    // (key, stored stream) of every entry in table order, borrowed from the table.
    std::vector<std::pair<std::string_view, std::span<std::uint8_t const>>> iterate_assets() const;
    // The scripts' hashes, then those the per-page map lists for the page key.
    std::vector<ScriptHash> script_hashes_for(std::string_view page_key) const;

    std::span<std::uint8_t const> stored_bytes(AssetEntry const& entry) const;
    EmbeddedAssetTable const& table() const { return m_table; }

private:
    // A file's first use decompresses it under its own slot's lock, so that two loops asking
    // for it at once decompress it once while every other file stays free.
    struct Slot {
        std::mutex lock;
        std::shared_ptr<KeptAsset const> kept;
    };

    std::shared_ptr<KeptAsset const> make_kept_asset(AssetEntry const& entry) const;

    EmbeddedAssetTable m_table;
    std::size_t m_max_asset_bytes;
    std::size_t m_max_kept_bytes;
    std::size_t m_sendable_from;
    std::unique_ptr<Slot[]> m_slots;
    mutable std::atomic<std::size_t> m_kept_bytes { 0 };
};

// Decompresses one whole Brotli stream; none when it is damaged, cut short, followed by
// stray bytes, or larger than max_bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream, std::size_t max_bytes);

// A resolved file as kept for serving, shared rather than copied.
struct SharedAsset {
    std::string key;
    std::shared_ptr<KeptAsset const> asset;
};

struct ResolvedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    // embedded_asset_content_type of the key and bytes.
    std::string content_type;
};

// The content type of an embedded file: recognised from its leading bytes for the binary
// formats that have a signature (images, sound, video, fonts, archives; never for ".svg"
// keys), else from the key's extension, a page ("text/html") when the extension is unknown.
std::string embedded_asset_content_type(std::string_view key, std::span<std::uint8_t const> bytes);

// The shell's asset resolution of a request path (query and fragment removed): the key of
// the path, then the path followed by ".html", then by "/index.html", and last "/index.html".
// None means "not found". HTML content comes back as valid UTF-8.
std::optional<ResolvedAsset> resolve_asset(EmbeddedAssets const& assets, std::string_view path);

// resolve_asset of a path whose percent escapes are already decoded, as the overlay server's
// request path is: decoding it a second time would let "%252f" stand for a slash.
std::optional<ResolvedAsset> resolve_decoded_asset(EmbeddedAssets const& assets, std::string_view path);

// resolve_decoded_asset without a copy: the kept file itself.
std::optional<SharedAsset> resolve_shared_asset(EmbeddedAssets const& assets, std::string_view path);

// The key that resolve_asset forms from a path, without any fallback.
std::string asset_key_for_path(std::string_view path);

}
