#pragma once

#include "common/json.hpp"
#include "common/process_stop.hpp"
#include "song_requests/groq_endpoint.hpp"

#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vanto::song_requests {

// The classifier's answer, or the text to show for its failure.
template<class T> using ClassifierResult = Expected<T, std::string>;

// The compact chat-completion request that asks which of the comments (queued chat event
// payloads; only "message" is read) are song titles.
std::string classifier_request_body(std::span<Json const> comments);

// One POST to the endpoint's chat completions with the trimmed key as bearer token; answers
// the model's content parsed as JSON, of whatever kind. Every failure is a text: the
// transport ("Groq tidak dapat dihubungi: "), an unreadable reply ("Respons Groq tidak
// valid: "), Groq's own error message or "Groq request gagal", a reply without content, or
// content that is not JSON ("JSON classifier Groq tidak valid: "). The key never appears in
// a failure text. A stop request ends a waiting request at once as a transport failure.
ClassifierResult<Json> classify_song_requests(GroqEndpoint const& endpoint, std::string_view api_key,
    std::span<Json const> comments, std::stop_token stop = process_stop_token());

// Classifies the one sample comment "Gedung Tua"; any parsed answer is a success.
ClassifierResult<void> test_groq_classifier(GroqEndpoint const& endpoint, std::string_view api_key);

}
