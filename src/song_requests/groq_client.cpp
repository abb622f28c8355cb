/*
 * Asks a chat-completion service which comments are song titles and hands back its answer as JSON.
 * The comments become a numbered list inside a prompt, which is posted with the key as bearer
 * token. The reply is parsed twice: first the HTTP body, then the JSON text carried within it as
 * the model's message. Each failing step returns at once with a text meant for display, and texts
 * that come from outside have the key removed first.
 */
#include "song_requests/groq_client.hpp"

#include "common/text.hpp"
#include "platform/http_client.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vanto::song_requests {

namespace {

constexpr char const* UNREACHABLE = "Groq tidak dapat dihubungi: ";
constexpr char const* INVALID_REPLY = "Respons Groq tidak valid: ";
constexpr char const* REQUEST_FAILED = "Groq request gagal";
constexpr char const* NO_RESULT = "Groq tidak mengembalikan hasil classifier.";
constexpr char const* INVALID_CLASSIFIER_JSON = "JSON classifier Groq tidak valid: ";

constexpr char const* SYSTEM_PROMPT = "Anda adalah classifier request lagu karaoke. Keluarkan JSON valid saja.";
constexpr char const* PROMPT_HEAD
    = "Klasifikasikan komentar TikTok Live Indonesia berikut. Tentukan apakah komentar itu kemungkinan besar merupakan "
      "judul lagu/request karaoke tanpa prefix. Jangan anggap sapaan, pertanyaan, pujian, atau percakapan biasa "
      "sebagai "
      "lagu. Balas JSON saja dengan bentuk ";
constexpr char const* PROMPT_SHAPE
    = R"({"results":[{"index":0,"isSongRequest":true,"title":"Judul","artist":"","confidence":0.9}]})";
constexpr char const* PROMPT_TAIL = ". Semua index wajib ada. Komentar: ";
constexpr char const* KEY_NOT_SENDABLE = "the API key holds a control character and cannot be sent";

// A header value with CR, LF or another control character would end the header early and
// let the rest of the key become headers of its own.
bool has_control_character(std::string_view text)
{
    return std::ranges::any_of(text, [](char byte) {
        // Where char is signed, the bytes of a non-ASCII character are negative and would compare
        // as below 0x20; the unsigned value keeps them from being taken for control characters.
        auto value = static_cast<unsigned char>(byte);
        return value < 0x20 || value == 0x7F;
    });
}

// Groq's own error message or a transport text could quote what it was sent; the key must
// never reach a page or a log through them.
std::string without_key(std::string text, std::string_view key)
{
    // An empty search text is found at every position, so without this return the loop would
    // insert the replacement without end.
    if (key.empty())
        return text;
    for (auto position = text.find(key); position != std::string::npos; position = text.find(key, position))
        text.replace(position, key.size(), "[redacted]");
    return text;
}

// Accepts null and answers null for a missing step, so lookups can be nested without a check
// between them. The pointer refers into the given value and is valid only as long as that value
// is.
Json const* member(Json const* value, char const* name)
{
    if (!value || !value->is_object())
        return nullptr;
    auto found = value->find(name);
    return found == value->end() ? nullptr : &*found;
}

}

// Each comment carries its position in the span as "index", which ties an answer back to the event
// it came from. Three payloads are listed as 0, 1 and 2.
std::string classifier_request_body(std::span<Json const> comments)
{
    Json listed = Json::array();
    std::int64_t index = 0;
    for (auto const& payload : comments) {
        auto message = payload.is_object() ? payload.find("message") : payload.end();
        // A payload that is no object or has no text message is still listed, with an empty
        // comment. Skipping it would shift the numbers of those behind it.
        std::string comment = payload.is_object() && message != payload.end() && message->is_string()
            ? message->get<std::string>()
            : std::string();
        listed.push_back(Json { { "comment", std::move(comment) }, { "index", index++ } });
    }
    // The comments are serialised as JSON rather than pasted in, so quotes and line breaks in chat
    // text stay inside their own strings.
    auto prompt = fmt::format("{}{}{}{}", PROMPT_HEAD, PROMPT_SHAPE, PROMPT_TAIL, to_compact_json(listed));
    // Temperature 0 keeps the answers as repeatable as the model allows, and the JSON response
    // format asks for a single object, in line with the shape shown in the prompt.
    Json body {
        { "model", "llama-3.1-8b-instant" },
        { "temperature", 0 },
        { "response_format", Json { { "type", "json_object" } } },
        { "messages",
            Json::array({
                Json { { "role", "system" }, { "content", SYSTEM_PROMPT } },
                Json { { "role", "user" }, { "content", std::move(prompt) } },
            }) },
    };
    return to_compact_json(body);
}

ClassifierResult<Json> classify_song_requests(
    GroqEndpoint const& endpoint, std::string_view api_key, std::span<Json const> comments, std::stop_token stop)
{
    // Trimming comes before the control-character check, so a line break pasted at the end of a
    // key does no harm while one in the middle is refused. The result is a view into the caller's
    // text, which must outlive this call.
    auto key = trim_white_space(api_key);
    auto failure = [](std::string text) { return std::unexpected(std::move(text)); };
    // Texts from outside (the HTTP client's, the JSON reader's, Groq's) pass through this.
    auto outside = [key](std::string const& text) { return without_key(text, key); };
    if (has_control_character(key))
        return failure(fmt::format("{}{}", UNREACHABLE, KEY_NOT_SENDABLE));

    // The time and size limits come from the endpoint, so a caller waits no longer than its total
    // timeout; the stop token can end the wait earlier.
    HttpClientOptions options;
    options.connect_timeout = endpoint.connect_timeout;
    options.total_timeout = endpoint.total_timeout;
    options.max_response_bytes = endpoint.max_response_bytes;
    options.extra_ca_file = endpoint.extra_ca_file;
    options.stop = std::move(stop);
    auto client = HttpClient::create(std::move(options));
    if (!client)
        return failure(fmt::format("{}{}", UNREACHABLE, outside(client.error().text())));

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.chat_completions_url();
    request.headers = {
        { "Authorization", fmt::format("Bearer {}", key) },
        { "Content-Type", "application/json" },
    };
    request.body = classifier_request_body(comments);
    auto response = client->send(request);
    if (!response)
        return failure(fmt::format("{}{}", UNREACHABLE, outside(response.error().text())));

    // The body is parsed before the status is looked at, because error replies carry their message
    // as JSON too. A 502 with an HTML page is therefore reported as an invalid reply, not as a
    // failed request.
    auto reply = parse_json(response->body);
    if (!reply)
        return failure(fmt::format("{}{}", INVALID_REPLY, outside(reply.error().text())));
    if (response->status < 200 || response->status > 299) {
        auto const* message = member(member(&*reply, "error"), "message");
        if (message && message->is_string())
            return failure(outside(message->get<std::string>()));
        return failure(REQUEST_FAILED);
    }
    // The text sits at choices[0].message.content. A missing or wrongly typed step on the way ends
    // as null and gives the one "no result" failure.
    auto const* choices = member(&*reply, "choices");
    // front() on an empty array is undefined, so the emptiness test must come first.
    auto const* first = choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
    auto const* content = member(member(first, "message"), "content");
    if (!content || !content->is_string())
        return failure(NO_RESULT);
    // The content is a string that itself holds JSON, hence the second parse. Its shape is not
    // checked here; callers must cope with any kind of JSON value.
    auto parsed = parse_json(content->get_ref<std::string const&>());
    if (!parsed)
        return failure(fmt::format("{}{}", INVALID_CLASSIFIER_JSON, outside(parsed.error().text())));
    return std::move(*parsed);
}

ClassifierResult<void> test_groq_classifier(GroqEndpoint const& endpoint, std::string_view api_key)
{
    // The answer is discarded, so this proves that the key, the connection and the reply format
    // work, not that the sample is recognised as a song.
    Json sample { { "message", "Gedung Tua" }, { "username", "test" }, { "displayName", "Test" } };
    auto answer = classify_song_requests(endpoint, api_key, std::span<Json const>(&sample, 1));
    if (!answer)
        return std::unexpected(std::move(answer).error());
    return {};
}

}
