#pragma once

#include "common/app_error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::song_requests {

inline constexpr char const* GROQ_DEFAULT_BASE_URL = "https://api.groq.com";
inline constexpr char const* GROQ_CHAT_COMPLETIONS_PATH = "/openai/v1/chat/completions";

// Where and how the classifier is reached. Only code (tests) and the environment at
// start-up set it; no route or stored preference can.
struct GroqEndpoint {
    // Scheme, host and optional port; the fixed path is appended.
    std::string base_url = GROQ_DEFAULT_BASE_URL;
    // A PEM file trusted in addition to the system's; when absent VANTO_EXTRA_CA_FILE applies.
    std::optional<std::string> extra_ca_file {};
    // A classifier that never answers must not hold a connection thread or the AI worker
    // for ever, and a runaway reply must not fill memory.
    std::chrono::milliseconds connect_timeout { 10'000 };
    std::chrono::milliseconds total_timeout { 30'000 };
    std::size_t max_response_bytes = 4 * 1024 * 1024;

    std::string chat_completions_url() const { return base_url + GROQ_CHAT_COMPLETIONS_PATH; }
};

// Checks a base URL: "http" or "https", "://", a host and an optional ":port", nothing else
// (a trailing "/" is dropped). Answers the normalised text.
Result<std::string> parse_groq_base_url(std::string_view text);

// The default endpoint, with `base_url` (the value of VANTO_GROQ_BASE_URL) as the base URL
// when it is present and not empty; an unusable value is an error naming the variable.
Result<GroqEndpoint> groq_endpoint_with_base_url(std::optional<std::string> const& base_url);

}
