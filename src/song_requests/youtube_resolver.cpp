/*
 * Turns a song request into a track object whose audio lies in a local cache folder. A request is
 * first reduced to a link or search text plus a key text; the hash of that text names the entry in
 * the key-value store. A usable entry is answered straight away. Otherwise yt-dlp delivers the
 * metadata, a second run downloads the audio, the thumbnail is fetched if possible, and the
 * finished track is stored under the same key. State lives in the store and the folders below
 * `data_dir`, so an entry counts only while the files it names still exist.
 */
#include "song_requests/youtube_resolver.hpp"

#include "common/file_descriptor.hpp"
#include "common/text.hpp"
#include "platform/http_get_bytes.hpp"
#include "song_requests/ytdlp_runner.hpp"
#include "store/kv_store.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <openssl/evp.h>
#include <optional>
#include <system_error>

namespace vanto::song_requests {

namespace {

constexpr char const* CACHE_NAMESPACE = "youtube_cache";
// Both domains are looked for inside lower-cased words, so they must stay lower case themselves.
// Being matched as parts of a word, they also cover hosts such as "music.youtube.com".
constexpr char const* WEB_DOMAIN = "youtube.com";
constexpr char const* SHORT_LINK_DOMAIN = "youtu.be";
// Ends in a colon and a space because the cause is appended directly.
constexpr char const* AUDIO_FAILED = "Audio YouTube gagal dicache: ";

// Creates the folder with its parents. `create_directories` also returns false for a folder that
// already exists, so the error code decides, not the return value.
Result<std::filesystem::path> made_folder(std::filesystem::path folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(AppError::io(error));
    return folder;
}

std::string sha256_hex(std::string_view text)
{
    // The buffer fits the longest digest OpenSSL knows; `length` says how much was written.
    // SHA-256 yields 32 bytes and so 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int index = 0; index < length; ++index)
        hex += fmt::format("{:02x}", digest[index]);
    return hex;
}

// Changes A to Z and leaves other bytes alone, so UTF-8 text stays intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (auto& character : lower)
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    return lower;
}

// Words of the request text with quotes and brackets stripped from both ends.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    while (!text.empty()) {
        text = trim_white_space(text);
        if (text.empty())
            break;
        auto const end = find_white_space(text);
        std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        constexpr std::string_view strip = "\"'(),<>[]";
        while (!word.empty() && strip.find(word.front()) != std::string_view::npos)
            word.remove_prefix(1);
        while (!word.empty() && strip.find(word.back()) != std::string_view::npos)
            word.remove_suffix(1);
        words.emplace_back(word);
    }
    return words;
}

// The overlay server serves a cached file only under a name that its file-name check keeps
// unchanged; an entry naming anything else could never play, so it is not a hit.
bool is_servable_file_name(std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    // The name is split at its last dot and both halves are checked on their own: "a.b.m4a" gives
    // "a.b" and "m4a". Without a dot, or with one only at the front, the whole name is checked as
    // one piece. A name that ends in a dot has an empty extension and is refused.
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return sanitize_segment(name, "asset") == name;
    auto const stem = name.substr(0, dot);
    auto const extension = name.substr(dot + 1);
    return !extension.empty() && sanitize_segment(stem, "asset") == stem
        && sanitize_segment(extension, "bin") == extension;
}

// The error-code overload makes a missing or unreadable file answer false instead of throwing.
bool is_regular_file_in(std::filesystem::path const& folder, std::string const& name)
{
    std::error_code error;
    return std::filesystem::is_regular_file(folder / name, error);
}

// Answers the stored track if the files it names can still be served. Whatever is wrong with the
// entry counts as a miss, so the caller resolves the request again and overwrites it.
std::optional<Json> cache_hit(YoutubeResolver const& resolver, std::string const& key)
{
    auto stored = store::kv_get(resolver.store, CACHE_NAMESPACE, key);
    // Three cases in this order: the store could not be read, it has no such entry, or the entry
    // is not an object. The order matters, as each test dereferences what the one before it
    // checked.
    if (!stored || !*stored || !(*stored)->is_object())
        return std::nullopt;
    Json const& track = **stored;
    std::string const audio = string_member_or_empty(track, "audioFile");
    if (trim_white_space(audio).empty() || !is_servable_file_name(audio))
        return std::nullopt;
    // Asking for the folder also creates it, so even a lookup may touch the disk.
    auto const audio_dir = youtube_audio_cache_dir(resolver.data_dir);
    if (!audio_dir || !is_regular_file_in(*audio_dir, audio))
        return std::nullopt;
    // A track may have no cached thumbnail and still be a hit. Once it names one, the file must
    // exist, because the track's "thumbnail" address points at it.
    std::string const thumb = string_member_or_empty(track, "thumbnailFile");
    if (!trim_white_space(thumb).empty()) {
        auto const thumb_dir = youtube_thumb_cache_dir(resolver.data_dir);
        if (!is_servable_file_name(thumb) || !thumb_dir || !is_regular_file_in(*thumb_dir, thumb))
            return std::nullopt;
    }
    return track;
}

// yt-dlp expands "%(...)s" anywhere in the -o template, the folder part included.
std::string escape_template_percent(std::string const& text)
{
    // Each percent sign is doubled, which yt-dlp writes as a single one: "/data/100%/" becomes
    // "/data/100%%/".
    std::string escaped;
    for (char const character : text) {
        escaped += character;
        if (character == '%')
            escaped += '%';
    }
    return escaped;
}

// The order of `keys` is the order of preference; a missing or blank member passes the choice on
// to the next key.
std::string first_non_blank(Json const& metadata, std::initializer_list<char const*> keys, std::string fallback)
{
    for (auto const* key : keys)
        if (auto value = string_member_trimmed_or_empty(metadata, key); !value.empty())
            return value;
    return fallback;
}

// `file` is the bare name inside the thumbnail folder, not a path.
struct CachedThumbnail {
    std::string file;
};

// Any failure answers nothing rather than an error: a track can do without a local thumbnail, and
// the caller then uses the remote address.
std::optional<CachedThumbnail> cache_thumbnail(
    YoutubeResolver const& resolver, std::string const& remote, std::string const& stem_id)
{
    std::string const address(trim_white_space(remote));
    // The lower-cased copy serves the scheme test; the download uses `address`, since paths can be
    // case-sensitive.
    std::string const lower = ascii_lower(address);
    // Only web addresses: the metadata comes from the watched site and must not make us read
    // local files or other schemes.
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return std::nullopt;
    auto fetched = http_get_bytes(address);
    if (!fetched || fetched->body.empty())
        return std::nullopt;
    auto const folder = youtube_thumb_cache_dir(resolver.data_dir);
    if (!folder)
        return std::nullopt;
    // The time in milliseconds gives a later download of the same video a name of its own, so
    // files named by older entries stay as they are. A clock before 1970 counts as 0.
    std::string const file = stem_id + "-" + std::to_string(std::max<std::int64_t>(0, resolver.store.clock.unix_ms()))
        + "." + thumbnail_extension(fetched->content_type, address);
    if (!write_file_replacing(*folder / file, fetched->body))
        return std::nullopt;
    return CachedThumbnail { file };
}

}

// A variable that is set but empty counts as not set.
std::string youtube_origin_from_environment(std::string_view fallback)
{
    if (char const* origin = std::getenv("VANTO_YOUTUBE_ORIGIN"); origin && *origin)
        return origin;
    return std::string(fallback);
}

Result<std::filesystem::path> youtube_audio_cache_dir(std::filesystem::path const& data_dir)
{
    return made_folder(data_dir / "cache" / "youtube" / "audio");
}

Result<std::filesystem::path> youtube_thumb_cache_dir(std::filesystem::path const& data_dir)
{
    return made_folder(data_dir / "cache" / "youtube" / "thumbs");
}

std::string youtube_video_id_from_url(std::string_view url)
{
    std::string const short_marker = std::string(SHORT_LINK_DOMAIN) + "/";
    if (auto const at = url.find(short_marker); at != std::string_view::npos) {
        auto const rest = url.substr(at + short_marker.size());
        return std::string(rest.substr(0, rest.find_first_of("/?&#")));
    }
    if (auto const at = url.find("v="); at != std::string_view::npos) {
        auto const rest = url.substr(at + 2);
        return std::string(rest.substr(0, rest.find_first_of("&#")));
    }
    return {};
}

// Answers a copy of the chosen search hit, or the document itself when it holds no usable entry,
// so a caller must still check for an id.
Json pick_most_viewed_entry(Json const& document)
{
    Json const* best = nullptr;
    std::int64_t best_views = 0;
    if (document.is_object()) {
        if (auto const entries = document.find("entries"); entries != document.end() && entries->is_array()) {
            for (auto const& entry : *entries) {
                // An entry without a text id cannot be turned into a watch address, however many
                // views it has.
                if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
                    continue;
                std::int64_t views = 0;
                if (auto const count = entry.find("view_count"); count != entry.end() && count->is_number_integer()) {
                    // A missing or non-integer count stays 0, and so does an unsigned one too
                    // large for the signed type, which would otherwise turn negative.
                    if (count->is_number_unsigned())
                        views = count->get<std::uint64_t>()
                                <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? count->get<std::int64_t>()
                            : 0;
                    else
                        views = count->get<std::int64_t>();
                }
                // On a tie the later entry wins: of 10, 50 and 50 views the third is taken. The
                // test on `best` lets the first usable entry in even if its count is negative.
                if (!best || views >= best_views) {
                    best = &entry;
                    best_views = views;
                }
            }
        }
    }
    return best ? *best : document;
}

std::int64_t youtube_duration_seconds(Json const& metadata)
{
    if (!metadata.is_object())
        return 180;
    auto const found = metadata.find("duration");
    if (found == metadata.end() || !found->is_number())
        return 180;
    std::int64_t seconds = 0;
    // The JSON library also reports unsigned numbers as integers, so this test has to come before
    // the signed one.
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        seconds = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(value);
    } else if (found->is_number_integer()) {
        seconds = found->get<std::int64_t>();
    } else {
        double const value = found->get<double>();
        if (!std::isfinite(value))
            return 180;
        double const rounded = std::round(value);
        // The bound is 2^63. The largest signed value has no exact double, and converting a double
        // outside the range is undefined, so values at or beyond the bounds are replaced before
        // the cast.
        if (rounded >= 9.2233720368547758e18)
            seconds = std::numeric_limits<std::int64_t>::max();
        else if (rounded <= -9.2233720368547758e18)
            seconds = std::numeric_limits<std::int64_t>::min();
        else
            seconds = static_cast<std::int64_t>(rounded);
    }
    return std::max<std::int64_t>(15, seconds);
}

// The content type outranks the address. It is searched rather than compared, so parameters after
// the type do no harm.
std::string thumbnail_extension(std::string_view content_type, std::string_view url)
{
    std::string const type = ascii_lower(content_type);
    if (type.find("png") != std::string::npos)
        return "png";
    if (type.find("webp") != std::string::npos)
        return "webp";
    if (type.find("gif") != std::string::npos)
        return "gif";
    if (type.find("jpeg") != std::string::npos || type.find("jpg") != std::string::npos)
        return "jpg";
    // The query part is cut off first: "a.webp?x=1" must still end in ".webp". An address that
    // tells nothing is taken as jpg.
    std::string const address = ascii_lower(url.substr(0, url.find('?')));
    if (address.ends_with(".png"))
        return "png";
    if (address.ends_with(".webp"))
        return "webp";
    if (address.ends_with(".gif"))
        return "gif";
    return "jpg";
}

namespace {

// What a request asks for: a link, or else search text, and the text its cache entry is
// named after.
struct YoutubeTarget {
    // In a target that `youtube_target` hands out, exactly one of `url` and `query` is non-empty.
    std::string url;
    std::string query;
    std::string key_text;
};

// Reads the request the same way for the key, the lookup and the resolution, so the three agree on
// what was asked. A body that is not an object is treated as an empty one and ends in the error
// for an empty comment.
Result<YoutubeTarget> youtube_target(Json const& request)
{
    Json const body = request.is_object() ? request : Json::object();
    // The presence of "url" decides, not its content: with a blank "url" the "query" member is not
    // consulted.
    std::string const raw(trim_white_space(
        body.contains("url") ? string_member_or_empty(body, "url") : string_member_or_empty(body, "query")));
    std::string url = string_member_trimmed_or_empty(body, "url");
    if (url.empty()) {
        for (auto const& word : words_of(raw)) {
            std::string const lower = to_lowercase_full(word);
            if (word.size() >= 4 && word.starts_with("http")
                && (lower.find(WEB_DOMAIN) != std::string::npos
                    || lower.find(SHORT_LINK_DOMAIN) != std::string::npos)) {
                url = word;
                break;
            }
        }
    }
    std::string const query = url.empty() ? raw : std::string();
    if (url.empty() && query.empty())
        return fail_message("Komentar YouTube kosong.");
    // yt-dlp would read a leading "-" as one of its own options.
    if (url.starts_with("-"))
        return fail_message("Load YouTube URL gagal: URL YouTube tidak valid.");

    // The prefix keeps links and search texts apart. Searches for "Hello" and "hello" both become
    // "query:hello" and share one entry.
    std::string key_text = url.empty() ? "query:" + to_lowercase_full(query) : "url:" + to_lowercase_full(url);
    return YoutubeTarget { .url = std::move(url), .query = query, .key_text = std::move(key_text) };
}

// Hashing gives keys of one length, 70 characters with the prefix, however long the request was.
std::string cache_key(YoutubeTarget const& target) { return "track:" + sha256_hex(target.key_text); }

}

// The same text that `cache_key` hashes, so requests with equal keys here also share a cache
// entry.
Result<std::string> youtube_request_key(Json const& request)
{
    auto target = TRY(youtube_target(request));
    return std::move(target.key_text);
}

// An invalid request looks like a miss here; its error message comes from `resolve_youtube_audio`.
std::optional<Json> cached_youtube_track(YoutubeResolver const& resolver, Json const& request)
{
    auto target = youtube_target(request);
    if (!target)
        return std::nullopt;
    return cache_hit(resolver, cache_key(*target));
}

Result<Json> resolve_youtube_audio(YoutubeResolver const& resolver, Json const& request)
{
    auto const target = TRY(youtube_target(request));
    std::string const& url = target.url;
    std::string const& query = target.query;
    std::string const key = cache_key(target);
    // Looked up here as well, so that a track stored since an earlier lookup costs no yt-dlp run.
    if (auto hit = cache_hit(resolver, key))
        return std::move(*hit);

    Json metadata;
    if (!url.empty()) {
        auto fetched = fetch_youtube_metadata(resolver.data_dir, url, true, resolver.ytdlp_supervisor);
        if (!fetched)
            return fail_message("Load YouTube URL gagal: " + fetched.error().text());
        metadata = std::move(*fetched);
    } else {
        // The prefix makes yt-dlp search and return up to eight hits, of which the most viewed is
        // taken.
        auto fetched
            = fetch_youtube_metadata(resolver.data_dir, "ytsearch8:" + query, false, resolver.ytdlp_supervisor);
        if (!fetched)
            return fail_message("Pencarian YouTube gagal: " + fetched.error().text());
        metadata = pick_most_viewed_entry(*fetched);
    }

    std::string video_id = string_member_trimmed_or_empty(metadata, "id");
    // Without an id in the metadata, the addresses are tried from the most to the least reliable
    // source, the requester's own link last. In a search that link is empty and yields nothing.
    for (auto const& candidate : { string_member_trimmed_or_empty(metadata, "webpage_url"),
             string_member_trimmed_or_empty(metadata, "original_url"), url }) {
        if (!video_id.empty())
            break;
        video_id = youtube_video_id_from_url(candidate);
    }
    if (video_id.empty())
        return fail_message("Video YouTube tidak ditemukan.");
    // The download uses this rebuilt address instead of the requester's link, so extras such as a
    // playlist parameter are gone.
    std::string const watch_url = resolver.web_origin + "/watch?v=" + video_id;
    std::string const stem_id = sanitize_segment(video_id, "video");

    auto const audio_dir = youtube_audio_cache_dir(resolver.data_dir);
    if (!audio_dir)
        return fail_message(AUDIO_FAILED + audio_dir.error().text());
    // Fixed before the download, because yt-dlp picks the extension and the file has to be found
    // again by this stem.
    std::string const stem = stem_id + "-" + std::to_string(std::max<std::int64_t>(0, resolver.store.clock.unix_ms()));
    auto const ytdlp_cache = youtube_cache_dir(resolver.data_dir);
    if (!ytdlp_cache)
        return fail_message(AUDIO_FAILED + ytdlp_cache.error().text());
    // Only the folder is escaped; "%(ext)s" must reach yt-dlp as a placeholder.
    std::string const output_template = escape_template_percent((*audio_dir).string() + "/") + stem + ".%(ext)s";
    auto const downloaded
        = run_ytdlp({ "-f", "bestaudio[ext=m4a]/bestaudio[ext=webm]/bestaudio/best", "--cache-dir",
                        ytdlp_cache->string(), "--no-playlist", "--no-warnings", "--socket-timeout", "12", "--retries",
                        "1", "--max-filesize", "40M", "-o", output_template, watch_url },
            YTDLP_DOWNLOAD_TIME_LIMIT, resolver.ytdlp_supervisor);
    if (!downloaded)
        return fail_message(AUDIO_FAILED + downloaded.error().text());

    // A successful run does not tell the file's name, so the folder is searched for it. The dot
    // after the stem keeps "abc-17" from matching "abc-170.m4a"; empty files and entries whose
    // size cannot be read are passed over.
    std::string audio_file;
    std::error_code error;
    std::filesystem::directory_iterator listing(*audio_dir, error);
    if (error)
        return fail_message(AUDIO_FAILED + AppError::io(error).text());
    for (auto const& entry : listing) {
        std::error_code entry_error;
        std::string const name = entry.path().filename().string();
        auto const size = entry.file_size(entry_error);
        if (entry_error || !name.starts_with(stem + ".") || size == 0)
            continue;
        audio_file = name;
        break;
    }
    if (audio_file.empty())
        return fail_message(std::string(AUDIO_FAILED) + "Audio YouTube tidak berhasil dicache.");

    std::string remote = string_member_trimmed_or_empty(metadata, "thumbnail");
    if (remote.empty() && metadata.contains("thumbnails") && metadata["thumbnails"].is_array()) {
        auto const& thumbnails = metadata["thumbnails"];
        // yt-dlp lists thumbnails from worst to best, so the search runs from the end.
        for (auto it = thumbnails.rbegin(); it != thumbnails.rend(); ++it) {
            if (it->is_object() && it->contains("url") && (*it)["url"].is_string()) {
                remote = (*it)["url"].get<std::string>();
                break;
            }
        }
    }
    if (remote.empty())
        remote = resolver.image_origin + "/vi/" + video_id + "/hqdefault.jpg";
    std::string const base = "http://127.0.0.1:" + std::to_string(resolver.overlay_port);
    // The address may still be blank if it came from the list. With no cached file, the track
    // carries the remote address and a null "thumbnailFile".
    auto const thumbnail = trim_white_space(remote).empty() ? std::nullopt : cache_thumbnail(resolver, remote, stem_id);

    // This object is both the answer and the cache entry. "audioFile" and "thumbnailFile" are bare
    // names because `cache_hit` joins them to the current folders.
    Json track {
        { "url", first_non_blank(metadata, { "webpage_url", "original_url" }, url.empty() ? watch_url : url) },
        { "videoId", video_id },
        { "title", first_non_blank(metadata, { "title" }, "YouTube Request") },
        { "artist", first_non_blank(metadata, { "artist", "creator", "uploader", "channel" }, "YouTube") },
        { "thumbnail", thumbnail ? base + "/api/youtube/thumb/" + thumbnail->file : remote },
        { "thumbnailFile", thumbnail ? Json(thumbnail->file) : Json(nullptr) },
        { "remoteThumbnail", remote },
        { "durationSec", youtube_duration_seconds(metadata) },
        { "audioUrl", base + "/api/youtube/audio/" + audio_file },
        { "audioFile", audio_file },
    };
    // The track is found either way; without its cache entry the next request resolves it again.
    resolver.store.log_if_failed(
        store::kv_put(resolver.store, CACHE_NAMESPACE, key, track), "caching the resolved track");
    return track;
}

}
