#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vanto::cloud {

inline constexpr char const* PACKAGE_DIR_UNSAFE = "Overlay package id/version tidak aman.";
inline constexpr char const* ZIP_PATH_UNSAFE = "Zip overlay package memiliki path tidak aman.";
inline constexpr char const* ZIP_TOO_LARGE = "Zip overlay package terlalu besar.";
inline constexpr char const* MANIFEST_FILES_MISSING = "Manifest overlay package tidak memiliki daftar file.";
inline constexpr char const* MANIFEST_FILES_EMPTY = "Manifest overlay package tidak memiliki file.";
inline constexpr char const* MANIFEST_FILE_PATH_MISSING = "File manifest overlay package tidak memiliki path.";
inline constexpr char const* FILE_PATH_UNSAFE_PREFIX = "Path file overlay package tidak aman: ";
inline constexpr char const* FILE_HASH_MISMATCH_PREFIX = "Hash file overlay package tidak cocok: ";

// The canonical folder-name form of a package id or version (1 to 100 characters from
// a-z, 0-9, "-", "." and "_", not starting or ending with "-" or "."), else the fallback.
std::string sanitize_package_segment(std::string_view text, std::string_view fallback);

// <data dir>/cache/overlay-packages/<packageId>/<version>, only for canonical segments.
Result<std::filesystem::path> package_install_dir(
    std::filesystem::path const& data_dir, std::string_view package_id, std::string_view version);

// A manifest or URL path made safe to join under an install folder: "/" and "\" both
// separate, "." and empty components vanish; nothing for "..", a root, a drive prefix, a
// NUL or a path with no component left.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// Bounds on what an archive may unpack to: a small download must not fill the disk.
struct ExtractLimits {
    std::size_t max_entries = 10'000;
    std::uint64_t max_entry_bytes = 256ull * 1024 * 1024;
    std::uint64_t max_total_bytes = 256ull * 1024 * 1024;
};

// Unpacks an in-memory zip archive below `destination`. Names are judged on their raw
// bytes and written at their normalised place inside the destination; links and encrypted
// entries are refused, file modes are not taken over. With `only_paths`, entries whose
// normalised path ("/"-joined) is not in the set are not written.
Result<void> extract_package_zip(std::string_view zip_bytes, std::filesystem::path const& destination,
    std::optional<std::set<std::string>> const& only_paths = std::nullopt, ExtractLimits limits = {});

// Checks every file of the manifest's "files" list inside `folder` against its SHA-256.
Result<void> verify_package_files(std::filesystem::path const& folder, Json const& manifest);

// The normalised ("/"-joined) paths of the manifest's file list; nothing when the list is
// missing or names an unusable path (verification reports those).
std::optional<std::set<std::string>> listed_package_paths(Json const& manifest);

// Removes cache/overlay-packages/<packageId> once no version, staging or set-aside copy is
// left in it; a folder that still holds anything, or is a link, stays.
void remove_empty_package_folder(std::filesystem::path const& package_folder);

enum class InstallFiles { All, ListedOnly };

// Unpacks into a fresh staging folder beside the version folder, verifies the listed
// files, then swaps the checked copy in (the old copy is moved aside and only removed once
// the new one is in place). Nothing of a failed attempt stays behind. Answers the folder.
Result<std::filesystem::path> install_package_archive(std::filesystem::path const& data_dir,
    std::string_view package_id, std::string_view version, std::string_view zip_bytes, Json const& manifest,
    Clock const& clock, InstallFiles files = InstallFiles::All, ExtractLimits limits = {});

}
