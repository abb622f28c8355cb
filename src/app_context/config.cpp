/*
 * Parses version numbers and absolute addresses, and fills the shell's configuration and package
 * record from compiled-in constants. build_configuration runs the same constants through the
 * parsers, so a malformed one comes back as a failure and not as a half-filled record. The version
 * goes into the configuration as plain text but into the package record as parsed numbers.
 */
#include "app_context/config.hpp"

#include "app_context/windows.hpp"

#include <charconv>
#include <fmt/format.h>

namespace vanto {

namespace {

Result<std::uint64_t> parse_version_number(std::string_view text, std::string_view full)
{
    std::uint64_t value = 0;
    // A lone "0" passes while "01" is refused, so a number has one spelling only.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return fail_message(fmt::format("invalid version number in \"{}\"", full));
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return fail_message(fmt::format("invalid version number in \"{}\"", full));
    return value;
}

bool is_identifier_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool allowed
            = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    // Refuses an empty part between dots, so "rc.1" passes and "rc..1" or "rc." does not.
    return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

}

std::string SemanticVersion::to_string() const
{
    auto text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build_metadata.empty())
        text += "+" + build_metadata;
    return text;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    std::string_view rest = text;
    // The "+" is cut off before the "-" is looked for, because build metadata may itself hold
    // dashes: "1.2.3+a-b" has metadata "a-b" and no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(rest.substr(plus + 1));
        if (!is_identifier_text(version.build_metadata))
            return fail_message(fmt::format("invalid build metadata in \"{}\"", text));
        rest = rest.substr(0, plus);
    }
    // Splits at the first dash, so later ones stay in the pre-release: "1.2.3-rc-1" gives "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!is_identifier_text(version.pre_release))
            return fail_message(fmt::format("invalid pre-release in \"{}\"", text));
        rest = rest.substr(0, dash);
    }
    auto first_dot = rest.find('.');
    // Without a first dot the npos is passed on, since npos + 1 would wrap to 0 and search from
    // the start.
    auto second_dot = first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return fail_message(fmt::format("unexpected end of input while parsing version \"{}\"", text));
    version.major = TRY(parse_version_number(rest.substr(0, first_dot), text));
    version.minor = TRY(parse_version_number(rest.substr(first_dot + 1, second_dot - first_dot - 1), text));
    version.patch = TRY(parse_version_number(rest.substr(second_dot + 1), text));
    return version;
}

Result<Url> parse_url(std::string_view text)
{
    auto parts = parse_page_url(text);
    if (!parts || !parts->has_authority || parts->host.empty())
        return fail_message(fmt::format("not an absolute URL with a host: \"{}\"", text));
    return Url { std::string(text), std::move(*parts) };
}

Result<BuildConfiguration> build_configuration()
{
    BuildConfiguration built;
    auto& config = built.config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(PRODUCT_VERSION);
    config.identifier = std::string(APP_IDENTIFIER);
    config.windows = application_windows();
    config.development_url = TRY(parse_url(DEVELOPMENT_SERVER_URL));
    config.frontend_directory = std::string(FRONTEND_DIRECTORY);
    config.bundle_icons = { "icons/icon.icns", "icons/icon.png", "icons/icon.ico" };

    auto& package = built.package_info;
    package.name = std::string(PRODUCT_NAME);
    package.version = TRY(parse_semantic_version(PRODUCT_VERSION));
    package.authors = "VANTO";
    package.description = "VANTO Vovodu Zozurez desktop shell";
    package.package_name = "vanto-desktop";
    return built;
}

}
