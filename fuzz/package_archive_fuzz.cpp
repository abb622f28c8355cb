// Feeds arbitrary bytes to the overlay-package parsers: archive extraction into a scratch
// folder (anything written outside its destination aborts the run), the catalogue entry's
// envelope and signature checks, and the path rules.
#include "cloud/package_install.hpp"
#include "cloud/package_signature.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The folder is made on the first call and shared by every later input in the process, so each run
// has to leave it empty for the next.
std::filesystem::path const& scratch()
{
    static std::filesystem::path const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vanto-zip-fuzz-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so the pattern is a mutable string
        // and holds the real path afterwards.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto destination = scratch() / "out";
    // Four entries of the full 1 MiB already reach the 4 MiB total, long before the 64-entry
    // bound.
    cloud::ExtractLimits limits { .max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20 };
    (void)cloud::extract_package_zip(bytes, destination, std::nullopt, limits);
    // An entry such as "../x" written as named would land beside "out" and abort here.
    for (auto const& item : std::filesystem::directory_iterator(scratch())) {
        if (item.path() != destination)
            std::abort();
    }
    // Removing a destination that was never created is no error.
    std::filesystem::remove_all(destination);

    (void)cloud::safe_relative_path(bytes);
    (void)cloud::sanitize_package_segment(bytes, "package");
    (void)cloud::hex_decode(bytes);
    // The readers below run whatever the signature check returns, so unsigned entries reach them
    // too.
    if (auto entry = parse_json(bytes, JsonLimits { .max_bytes = 1 << 20, .max_depth = 64 })) {
        (void)cloud::verify_package_signature(*entry, std::string(64, 'a'));
        (void)cloud::entry_package_id_version(*entry);
        (void)cloud::runtime_api_compatible(*entry);
        (void)cloud::listed_package_paths(*entry);
    }
    return 0;
}
