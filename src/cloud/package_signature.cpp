/*
 * Decides whether a catalogue entry carries a manifest signed by the publisher, and derives the
 * keys by which packages are compared. Verification works on the envelope: the Ed25519 signature
 * covers the "signed" text itself, and that same text is parsed as the manifest only once the
 * signature holds. The key helpers check no signature, so their answers serve to match packages,
 * not to vouch for them.
 */
#include "cloud/package_signature.hpp"

#include "cloud/cloud_settings.hpp"
#include "cloud/detail/ed25519.hpp"
#include "cloud/detail/json_limits.hpp"
#include "common/collections.hpp"
#include "common/text.hpp"

#include <array>
#include <mutex>

namespace vanto::cloud {

namespace {

// The camel-case name wins over the snake-case one, and an envelope with neither counts as
// "ed25519". The caller compares the exact text, so "Ed25519" is refused.
std::string signature_algorithm(Json const& envelope)
{
    if (auto algorithm = string_member_trimmed_if_not_blank(envelope, "signatureAlg"))
        return *algorithm;
    if (auto algorithm = string_member_trimmed_if_not_blank(envelope, "signature_alg"))
        return *algorithm;
    return "ed25519";
}

// A missing member, the string "1" and the floating-point number 1.0 all fail; the format version
// must be written as an integer.
bool is_integer_one(Json const* value)
{
    if (!value)
        return false;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() == 1;
    if (value->is_number_integer())
        return value->get<std::int64_t>() == 1;
    return false;
}

}

// The answer refers into the entry, so the entry must outlive it.
Json const& package_envelope(Json const& entry)
{
    if (auto const* manifest = find_member(entry, "manifest"))
        return *manifest;
    return entry;
}

// Empty text decodes to an empty list, not to a failure, so callers have to check the length they
// need.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(trimmed.size() / 2);
    for (std::size_t position = 0; position < trimmed.size(); position += 2) {
        auto byte = next_hex_byte(trimmed, position);
        if (!byte)
            return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

Result<Json> verify_package_signature(Json const& entry, std::string_view public_key_hex)
{
    auto public_key_text = trim_white_space(public_key_hex);
    if (public_key_text.empty())
        return fail_message(PUBLIC_KEY_MISSING);
    auto const& envelope = package_envelope(entry);
    // White space around the payload is trimmed first, so the signature must cover the trimmed
    // text.
    auto signed_text = string_member_trimmed_if_not_blank(envelope, "signed");
    if (!signed_text)
        return fail_message(SIGNED_PAYLOAD_MISSING);
    auto signature_text = string_member_trimmed_if_not_blank(envelope, "signature");
    if (!signature_text)
        return fail_message(SIGNATURE_MISSING);
    if (signature_algorithm(envelope) != "ed25519")
        return fail_message(SIGNATURE_ALG_UNSUPPORTED);
    auto public_key = hex_decode(public_key_text);
    if (!public_key || public_key->size() != 32)
        return fail_message(PUBLIC_KEY_INVALID);
    auto signature = hex_decode(*signature_text);
    if (!signature || signature->size() != 64)
        return fail_message(SIGNATURE_INVALID);
    std::array<std::uint8_t, 32> key_bytes {};
    std::ranges::copy(*public_key, key_bytes.begin());
    // Checked apart from the signature so that a key that is no curve point is reported as a bad
    // key, not as a bad signature.
    if (!detail::decodes_to_edwards_point(key_bytes))
        return fail_message(PUBLIC_KEY_INVALID);
    // The fixed-size span relies on the length check above; a shorter vector would be read past
    // its end.
    if (!detail::ed25519_verify_strict(
            key_bytes, std::span<std::uint8_t const, 64>(signature->data(), 64), *signed_text))
        return fail_message(SIGNATURE_INVALID);
    auto payload = parse_json(*signed_text, detail::CLOUD_JSON_LIMITS);
    if (!payload)
        return fail_message(SIGNED_PAYLOAD_UNREADABLE);
    if (!payload->is_object() || !is_integer_one(find_member(*payload, "v")))
        return fail_message(PACKAGE_FORMAT_UNKNOWN);
    return std::move(*payload);
}

bool runtime_api_compatible(Json const& payload)
{
    // Both members are compared for equality with the version built in here, with no ordering of
    // versions, and either one is enough.
    auto names_runtime = [](Json const* object, std::string_view key) {
        if (!object)
            return false;
        auto const* value = find_member(*object, key);
        return value && value->is_string() && value->get_ref<std::string const&>() == RUNTIME_API_VERSION;
    };
    return names_runtime(find_member(payload, "runtime"), "apiVersion")
        || names_runtime(find_member(payload, "compat"), "minRuntimeApi");
}

std::optional<std::string> package_key(Json const& value)
{
    auto id = string_member_trimmed_if_not_blank(value, "packageId");
    auto version = string_member_trimmed_if_not_blank(value, "version");
    if (!id || !version)
        return std::nullopt;
    return *id + "@" + *version;
}

std::optional<std::string> entry_package_id_version(Json const& entry)
{
    if (auto signed_text = string_member_if_string(package_envelope(entry), "signed")) {
        // Signed text that does not parse, or parses without a usable id and version, falls
        // through to the entry's own members.
        if (auto parsed = parse_json(*signed_text, detail::CLOUD_JSON_LIMITS)) {
            if (auto key = package_key(*parsed))
                return key;
        }
    }
    return package_key(entry);
}

}
