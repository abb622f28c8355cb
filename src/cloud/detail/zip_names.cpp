/*
 * Lists the stored entry names of a zip archive held in memory. The end-of-directory record is
 * found from the back of the bytes, it gives the entry count and the directory's offset, and the
 * headers are then walked one after another. Each number goes through one bounds-checked reader,
 * so a cut-off or contradictory directory gives nothing instead of a partial list.
 */
#include "cloud/detail/zip_names.hpp"

#include <cstdint>

namespace vanto::cloud::detail {

namespace {

constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t ZIP64_END_OF_DIRECTORY = 0x06064b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;

std::optional<std::uint64_t> read_le(std::string_view bytes, std::uint64_t offset, unsigned width)
{
    // Subtracting after the first test cannot wrap, whereas offset + width could for a huge offset
    // taken from the archive.
    if (offset > bytes.size() || bytes.size() - offset < width)
        return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

std::optional<std::uint64_t> find_end_of_directory(std::string_view zip)
{
    if (zip.size() < 22)
        return std::nullopt;
    // The record takes 22 bytes and a comment of at most 65535 may follow, so no earlier offset
    // can hold it.
    std::uint64_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
    for (std::uint64_t offset = zip.size() - 22;; --offset) {
        if (read_le(zip, offset, 4) == END_OF_DIRECTORY)
            return offset;
        // Tested before the decrement, since an unsigned offset would wrap below 0.
        if (offset == lowest)
            return std::nullopt;
    }
}

}

std::optional<std::vector<std::string>> raw_central_names(std::string_view zip)
{
    auto end = find_end_of_directory(zip);
    if (!end)
        return std::nullopt;
    auto count = read_le(zip, *end + 10, 2);
    auto offset = read_le(zip, *end + 16, 4);
    if (!count || !offset)
        return std::nullopt;
    // Either marker means that the real values stand in the ZIP64 record, reached through the
    // 20-byte locator just before this one.
    if (*count == 0xFFFF || *offset == 0xFFFFFFFF) {
        if (*end < 20 || read_le(zip, *end - 20, 4) != ZIP64_LOCATOR)
            return std::nullopt;
        auto record = read_le(zip, *end - 20 + 8, 8);
        if (!record || read_le(zip, *record, 4) != ZIP64_END_OF_DIRECTORY)
            return std::nullopt;
        count = read_le(zip, *record + 32, 8);
        offset = read_le(zip, *record + 48, 8);
        if (!count || !offset)
            return std::nullopt;
    }
    std::vector<std::string> names;
    std::uint64_t position = *offset;
    for (std::uint64_t index = 0; index < *count; ++index) {
        if (read_le(zip, position, 4) != CENTRAL_HEADER)
            return std::nullopt;
        auto name_length = read_le(zip, position + 28, 2);
        auto extra_length = read_le(zip, position + 30, 2);
        auto comment_length = read_le(zip, position + 32, 2);
        if (!name_length || !extra_length || !comment_length)
            return std::nullopt;
        if (position + 46 + *name_length > zip.size())
            return std::nullopt;
        names.emplace_back(zip.substr(position + 46, *name_length));
        // With a 9-byte name and no extra field or comment, the next header starts 55 bytes on.
        position += 46 + *name_length + *extra_length + *comment_length;
        // Each header takes at least 46 bytes, so a count beyond what fits ends here.
        if (position > zip.size())
            return std::nullopt;
    }
    return names;
}

}
