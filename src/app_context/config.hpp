#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "platform/shell/page_url.hpp"
#include "platform/shell/window_settings.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

inline constexpr std::string_view PRODUCT_NAME = "VANTO Vovodu Zozurez";
// From project(VERSION) in the top CMakeLists.txt.
inline constexpr std::string_view PRODUCT_VERSION = VANTO_PRODUCT_VERSION;
inline constexpr std::string_view APP_IDENTIFIER = "com.vanto.stream-overlay";
inline constexpr std::string_view DEVELOPMENT_SERVER_URL = "http://localhost:3000/";
inline constexpr std::string_view FRONTEND_DIRECTORY = "../out";

// A semantic version: three decimal numbers, an optional "-" pre-release part and an
// optional "+" build-metadata part.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    std::string to_string() const;
    bool operator==(SemanticVersion const&) const = default;
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

// An absolute address kept as written together with its parts.
struct Url {
    std::string text;
    ParsedUrl parts;
};

Result<Url> parse_url(std::string_view text);

// What the shell reads to set the application up.
struct AppConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::optional<Url> development_url;
    std::optional<std::string> frontend_directory;
    std::vector<std::string> bundle_icons;
    std::optional<std::string> content_security_policy;
    std::optional<std::string> tray_icon;
    std::map<std::string, Json> facility_settings;
};

struct AppPackageInfo {
    std::string name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct BuildConfiguration {
    AppConfig config;
    AppPackageInfo package_info;
};

// The compiled-in configuration and package information. Fails only when a compiled-in text
// does not parse, which is a defect of the build.
Result<BuildConfiguration> build_configuration();

}
