/*
 * Fetches a notification sound over HTTP and hands it back in memory or writes it to a cache file.
 * Both public entry points share one fetch, which sorts failures into kinds; one turns the kinds
 * into short codes, the other into sentences. The cache route checks the URL first, then
 * downloads, creates the folder, writes the file and removes it again.
 */
#include "cloud/notif_sound.hpp"

#include "common/text.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <sys/random.h>

namespace vanto::cloud {

namespace {

enum class SoundFailure { Status, NotAudio, TooLarge, Other };

// The status is set only for Status, and the text only for TooLarge and Other.
struct FetchFailure {
    SoundFailure kind;
    long status = 0;
    std::string text;
};

bool printable_header(std::string_view value)
{
    for (unsigned char c : value) {
        // A tab is allowed, other control characters, DEL and bytes above 0x7E are not.
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

bool accepted_audio(std::string_view content_type)
{
    // Any audio subtype passes, but the second form must match exactly, so one with a parameter
    // after it is refused.
    return content_type.starts_with("audio/") || content_type == "application/octet-stream";
}

// One GET with the fixed rules. The client stops receiving after MAX_SOUND_BYTES, so a
// refused sound never sits in memory whole.
std::expected<SoundDownload, FetchFailure> fetch_sound(std::string const& url)
{
    HttpClientOptions options;
    options.total_timeout = SOUND_TIMEOUT;
    options.connect_timeout = SOUND_TIMEOUT;
    options.max_response_bytes = MAX_SOUND_BYTES;
    auto client = HttpClient::create(std::move(options));
    if (!client)
        return std::unexpected(FetchFailure { SoundFailure::Other, 0, client.error().text() });
    HttpRequest request;
    request.url = url;
    request.headers.push_back({ "User-Agent", SOUND_USER_AGENT });
    auto response = client->send(request);
    if (!response) {
        auto text = response.error().text();
        // The size limit is told apart from other transport errors only by the start of the
        // client's text, so that wording and this test must stay in step.
        if (text.starts_with("response body exceeds"))
            return std::unexpected(FetchFailure { SoundFailure::TooLarge, 0, std::move(text) });
        return std::unexpected(FetchFailure { SoundFailure::Other, 0, http_failure_text("sound", response.error()) });
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(FetchFailure { SoundFailure::Status, response->status, {} });
    auto header = response->header("Content-Type");
    // A missing or unprintable type counts as "audio/mpeg" and so passes the next test, while a
    // readable type that is not audio is refused.
    std::string content_type = header && printable_header(*header) ? std::string(*header) : std::string("audio/mpeg");
    if (!accepted_audio(content_type))
        return std::unexpected(FetchFailure { SoundFailure::NotAudio, 0, {} });
    return SoundDownload { std::move(content_type), std::move(response->body) };
}

Result<std::string> random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // The call may give fewer bytes than asked, so each round asks for the rest behind those
        // already filled.
        auto got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it gave anything, so it is simply repeated.
            if (errno == EINTR)
                continue;
            return fail_message(std::error_code(errno, std::generic_category()).message());
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::int64_t now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a negative number in the file name.
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0);
}

}

Result<SoundDownload> download_notif_sound(std::string const& url)
{
    auto sound = fetch_sound(url);
    if (sound)
        return std::move(*sound);
    switch (sound.error().kind) {
    case SoundFailure::Status:
        return fail_message(fmt::format("sound-http-{}", sound.error().status));
    case SoundFailure::NotAudio:
        return fail_message("sound-not-audio");
    case SoundFailure::TooLarge:
        return fail_message("sound-too-large");
    case SoundFailure::Other:
        break;
    }
    // Only Other reaches this point, the one kind whose own text is passed on.
    return fail_message(std::move(sound.error().text));
}

std::string play_notif_sound_body(std::filesystem::path const& data_dir, std::string_view source)
{
    auto url = std::string(trim_white_space(source));
    // The check runs on the trimmed text, the same string that is then fetched.
    if (!is_sound_url(url))
        return SOUND_URL_INVALID;
    auto sound = fetch_sound(url);
    if (!sound) {
        switch (sound.error().kind) {
        case SoundFailure::Status:
            return fmt::format("Sound HTTP gagal: {}", sound.error().status);
        case SoundFailure::NotAudio:
            return "File sound bukan audio.";
        case SoundFailure::TooLarge:
            return "File sound terlalu besar.";
        case SoundFailure::Other:
            break;
        }
        return sound.error().text;
    }
    auto folder = data_dir / "cache" / "notif-sounds";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return error.message();
    auto random = random_bytes(4);
    if (!random)
        return random.error().text();
    // Four random bytes become eight digits, as in "notif-1700000000000-0a1b2c3d.mp3", which keeps
    // two sounds of the same millisecond apart.
    auto path = folder
        / fmt::format("notif-{}-{}.{}", now_ms(), bytes_to_hex(*random), sound_file_extension(sound->content_type));
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        // The flush brings out write errors that buffering would otherwise hold back until the
        // file closes, where they would go unseen.
        if (!file || !file.write(sound->bytes.data(), static_cast<std::streamsize>(sound->bytes.size()))
            || !file.flush()) {
            // The text is taken before the removal, which may change errno.
            auto text = std::error_code(errno, std::generic_category()).message();
            std::filesystem::remove(path, error);
            return text;
        }
    }
    std::filesystem::remove(path, error);
    return NATIVE_SOUND_UNAVAILABLE;
}

std::string bytes_to_hex(std::string_view bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would not format as two digits. The byte 0x0A
    // gives "0a".
    for (unsigned char c : bytes)
        hex += fmt::format("{:02x}", c);
    return hex;
}

char const* sound_file_extension(std::string_view content_type)
{
    if (content_type.find("wav") != std::string_view::npos)
        return "wav";
    if (content_type.find("ogg") != std::string_view::npos || content_type.find("opus") != std::string_view::npos)
        return "ogg";
    return "mp3";
}

}
