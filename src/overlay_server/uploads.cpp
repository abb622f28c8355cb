/*
 * Takes an upload from its JSON argument to a finished file in the data directory, and checks the
 * addresses by which such files are read back. A deserializer fills an UploadAssetInput;
 * upload_asset_body derives an UploadTarget from it, decodes the base64 text, writes a temporary
 * file in the target's folder and then gives it its final name. The target is the state these
 * steps share: claiming a name may move its millis on, so uploaded() gives the right name only
 * after claim_name has succeeded. Writing and reading back use the same file-name rule and the
 * same list of extensions, so a change to either affects both directions.
 */
#include "overlay_server/uploads.hpp"

#include "common/file_descriptor.hpp"
#include "common/mime_type.hpp"
#include "common/text.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto::overlay {

namespace {

// Names are lower-cased before they are looked up here, so an entry must be lower case and have no
// dot.
constexpr std::string_view ACCEPTED_EXTENSIONS[]
    = { "png", "jpg", "jpeg", "webp", "gif", "mp3", "wav", "ogg", "json", "lottie" };
constexpr char const* INPUT_TYPE_NAME = "struct UploadAssetInput";
// How many later milliseconds an upload's name may move on to when files already hold the first.
constexpr int MAX_TAKEN_NAMES = 1000;

// The six bits a base64 symbol stands for, or -1 for any other byte, '=' included. The decoder's
// second loop relies on its first having ruled out -1.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The last path component where "/" and "\" both separate, a trailing separator ignored
// and a drive prefix (letter and colon) not part of any component.
std::string_view last_component(std::string_view name)
{
    // "C:photo.png" becomes "photo.png" here; without this step the drive would stay in the name,
    // as no separator follows it.
    if (name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        name.remove_prefix(2);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        name.remove_suffix(1);
    auto separator = name.find_last_of("/\\");
    return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

Result<std::string> text_member(Json const& value, char const* key)
{
    auto const* found = find_member(value, key);
    if (!found)
        return fail_message(fmt::format("missing field `{}`", key));
    if (!found->is_string())
        return fail_message(fmt::format("invalid type: expected a string for `{}` in {}", key, INPUT_TYPE_NAME));
    return found->get<std::string>();
}

}

OrderedJson UploadedAsset::to_json() const
{
    OrderedJson value;
    value["file_name"] = file_name;
    value["source_path"] = source_path;
    value["asset_url"] = asset_url;
    return value;
}

std::optional<std::string_view> file_extension(std::string_view name)
{
    // Without this case the last dot of "..", at index 1, would give an empty extension instead of
    // none.
    if (name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    // Empty for a name that ends in a dot, such as "clip."; the callers that look it up in the
    // accepted list then refuse it.
    return name.substr(dot + 1);
}

// Stem and extension are cleaned separately and joined again, so the dot between them does not
// depend on what the cleaning does to dots. There is a result for every input, with "asset"
// standing in for a missing or non-UTF-8 stem. uploaded_asset_file also uses this as a test: a
// part is accepted only if it comes back unchanged.
std::string check_asset_file_name(std::string_view name)
{
    auto component = last_component(name);
    std::optional<std::string_view> stem;
    std::optional<std::string_view> extension;
    if (!component.empty() && component != "." && component != "..") {
        auto dot = component.rfind('.');
        // The same split as in file_extension: ".png" is all stem, so an upload picked under that
        // name has no extension of its own.
        if (dot == std::string_view::npos || dot == 0) {
            stem = component;
        } else {
            stem = component.substr(0, dot);
            extension = component.substr(dot + 1);
        }
    }
    auto clean_stem = stem && is_valid_utf8(*stem) ? sanitize_segment(*stem, "asset") : std::string("asset");
    if (extension && !extension->empty() && is_valid_utf8(*extension))
        return clean_stem + "." + sanitize_segment(*extension, "bin");
    return clean_stem;
}

// Everything is checked before any output is built. "TWE=" has three symbols and one '=', carries
// 18 bits, and gives the two bytes "Ma" with two bits left over.
Result<std::string> decode_base64_strict(std::string_view text)
{
    std::size_t padding = 0;
    // Stops at two, so a third '=' counts as a symbol and is refused by the loop below.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    auto symbols = text.size() - padding;
    for (std::size_t i = 0; i < symbols; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (base64_value(byte) < 0)
            return fail_message(fmt::format("Invalid symbol {}, offset {}.", byte, i));
    }
    // A single symbol left over carries six bits, too few for a byte.
    if (symbols % 4 == 1)
        return fail_message(fmt::format("Invalid input length: {}", text.size()));
    std::size_t expected_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
    if (padding != expected_padding)
        return fail_message("Invalid padding");
    if (symbols % 4 != 0) {
        // The bits of the last symbol that fall outside the decoded bytes must be zero.
        auto last = static_cast<unsigned char>(text[symbols - 1]);
        // Two leftover symbols carry 12 bits for one byte, leaving four spare; three carry 18 for
        // two bytes, leaving two. Unchecked, "TWE=" and "TWF=" would both decode to "Ma".
        int mask = symbols % 4 == 2 ? 0x0F : 0x03;
        if ((base64_value(last) & mask) != 0)
            return fail_message(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
    std::string bytes;
    bytes.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // Bits already written out are shifted off the top of the unsigned value, which is
        // harmless: at most 12 bits are still needed at any time.
        accumulator
            = (accumulator << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return bytes;
}

Result<UploadTarget> upload_target(OverlayContext const& context, std::optional<std::string> const& session_id,
    std::string_view item_id, std::string_view kind_name, std::string_view filename)
{
    // The texts that come from the caller are cleaned before they become part of a path. An absent
    // session shares the folder of one named "default".
    auto session = sanitize_segment(session_id.value_or("default"), "default");
    auto item = sanitize_segment(item_id, "asset");
    auto kind = sanitize_segment(kind_name, "asset");
    auto name = check_asset_file_name(filename);
    auto extension = file_extension(name);
    if (!extension
        || std::ranges::find(ACCEPTED_EXTENSIONS, to_ascii_lowercase(*extension)) == std::end(ACCEPTED_EXTENSIONS))
        return fail_message(UNSUPPORTED_FILE_TYPE);
    return UploadTarget { context.data_dir, std::filesystem::path("assets") / (kind + "s") / session, item,
        context.now_ms(), name };
}

// Depends on the current millis: item "logo", 1000 and "a.png" give "logo-1000-a.png", and
// "logo-1001-a.png" once claim_name has moved on.
std::string UploadTarget::file_name() const { return fmt::format("{}-{}-{}", item, millis, name); }

Result<FileDescriptor> UploadTarget::open_folder() const
{
    // The data folder itself is the program's own and trusted as given, as on the read path;
    // a first upload into a fresh one makes it. Links are refused only beneath it.
    auto folder = open_folder_beneath(data_dir, relative_folder, FolderUse::ByNameOnly, MissingFolders::Make);
    if (!folder)
        return fail(AppError::io_from_errno(folder.error().value()));
    return std::move(*folder);
}

Result<void> UploadTarget::claim_name(int folder, std::string const& temporary)
{
    for (int taken = 0; taken < MAX_TAKEN_NAMES; ++taken, ++millis) {
        auto final_name = file_name();
        // The kernel tests for an existing file and renames in one step; a separate test would
        // leave a gap in which another upload could take the name.
        if (::renameat2(folder, temporary.c_str(), folder, final_name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EINVAL) {
            // A file system that cannot rename without replacing: a second name made exclusively,
            // then the temporary one removed.
            if (::linkat(folder, temporary.c_str(), folder, final_name.c_str(), 0) == 0) {
                ::unlinkat(folder, temporary.c_str(), 0);
                return {};
            }
        }
        // Looks at the rename's error, or the link's where that was tried. Only a taken name moves
        // on to the next millisecond; on any failure the temporary file is left for the caller to
        // remove.
        if (errno != EEXIST)
            return fail(AppError::io_from_errno(errno));
    }
    return fail(AppError::io_from_errno(EEXIST));
}

UploadedAsset UploadTarget::uploaded() const
{
    auto final_name = file_name();
    return UploadedAsset { final_name, utf8_lossy((folder() / final_name).string()), "asset://local/" + name };
}

Result<FileDescriptor> create_upload_temporary(int folder, std::string const& name)
{
    // Created afresh and never through a link.
    FileDescriptor file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    return file;
}

Result<UploadedAsset> upload_asset_body(OverlayContext const& context, UploadAssetInput const& input)
{
    auto target = TRY(upload_target(context, input.session_id, input.item_id, input.kind, input.filename));
    // Checked before decoding so that an oversized text is never expanded in memory.
    if (input.bytes_base64.size() / 4 * 3 > MAX_UPLOAD_BYTES + 2)
        return fail_message(UPLOAD_TOO_LARGE);
    // The estimate above counts padding as data, hence its allowance of two bytes. A text of
    // 69,905,068 characters is estimated at 52,428,801 bytes: with one '=' it decodes to exactly
    // the limit, without padding to one byte more, which the exact check below refuses.
    auto bytes = TRY(decode_base64_strict(input.bytes_base64));
    if (bytes.size() > MAX_UPLOAD_BYTES)
        return fail_message(UPLOAD_TOO_LARGE);
    auto folder = TRY(target.open_folder());
    static std::atomic<std::uint64_t> counter { 0 };
    // Process id and counter keep simultaneous uploads of the same item, name and millisecond
    // apart. The text is kept because file_name() may change during claim_name. Lying in the final
    // folder, the file can be renamed without being copied.
    auto temporary
        = fmt::format("{}.{}-{}{}", target.file_name(), ::getpid(), counter.fetch_add(1), UPLOAD_PART_SUFFIX);
    auto file = TRY(create_upload_temporary(folder.get(), temporary));
    auto written = file.write_all(bytes);
    // Closing can report a write error that came late, so the final name is claimed only after it
    // succeeds.
    if (written)
        written = file.close();
    if (written)
        written = target.claim_name(folder.get(), temporary);
    if (!written) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return fail(std::move(written).error());
    }
    return target.uploaded();
}

// Takes "images/default/logo-1000-a.png" apart at its slashes. A slash must follow the first two
// parts and none the third, so both shorter and longer addresses fail. ".." fails too, because the
// file-name rule turns it into "asset".
Result<std::filesystem::path> uploaded_asset_file(std::string_view rest)
{
    std::string_view parts[3];
    for (std::size_t index = 0; index < 3; ++index) {
        auto slash = rest.find('/');
        bool last = index == 2;
        // Each part but the last ends at a slash; the last ends the address.
        if ((slash == std::string_view::npos) != last)
            return fail_message(INVALID_ASSET_FILE);
        parts[index] = rest.substr(0, slash);
        rest = last ? std::string_view() : rest.substr(slash + 1);
        if (parts[index].empty() || check_asset_file_name(parts[index]) != parts[index])
            return fail_message(INVALID_ASSET_FILE);
    }
    // This also keeps unfinished uploads from being read, since "part" is not an accepted
    // extension.
    auto extension = file_extension(parts[2]);
    if (!extension
        || std::ranges::find(ACCEPTED_EXTENSIONS, to_ascii_lowercase(*extension)) == std::end(ACCEPTED_EXTENSIONS))
        return fail_message(INVALID_ASSET_FILE);
    return std::filesystem::path(parts[0]) / parts[1] / parts[2];
}

// Needs the path before its escapes are decoded, as afterwards an escaped slash looks like a plain
// one. A '%' too near the end yields a shorter piece that matches neither escape.
bool has_escaped_separator(std::string_view raw_path)
{
    for (auto at = raw_path.find('%'); at != std::string_view::npos; at = raw_path.find('%', at + 1)) {
        auto escape = to_ascii_lowercase(raw_path.substr(at, 3));
        if (escape == "%2f" || escape == "%5c")
            return true;
    }
    return false;
}

std::string uploaded_asset_content_type(std::string_view name)
{
    auto extension = to_ascii_lowercase(file_extension(name).value_or(""));
    auto type = media_type_for_extension(extension, MediaTypeUse::LocalServer);
    // The second table is asked only for extensions the first does not know, so the first decides
    // where both have an entry.
    if (!type)
        type = media_type_for_extension(extension, MediaTypeUse::YoutubeAudio);
    return std::string(type.value_or("application/octet-stream"));
}

Result<UploadAssetInput> deserialize_upload_asset_input_map(Json const& value)
{
    if (!value.is_object())
        return fail_message(fmt::format("invalid type: expected {}", INPUT_TYPE_NAME));
    UploadAssetInput input;
    // Absent and null both leave the session unset, which upload_target later turns into
    // "default". The other four members must be strings.
    if (auto session = value.find("session_id"); session != value.end() && !session->is_null()) {
        if (!session->is_string())
            return fail_message(fmt::format("invalid type: expected a string for `session_id` in {}", INPUT_TYPE_NAME));
        input.session_id = session->get<std::string>();
    }
    input.item_id = TRY(text_member(value, "item_id"));
    input.kind = TRY(text_member(value, "kind"));
    input.bytes_base64 = TRY(text_member(value, "bytes_base64"));
    input.filename = TRY(text_member(value, "filename"));
    return input;
}

// The array form has no keys, so position decides: session_id, item_id, kind, bytes_base64,
// filename. Only the first may be null, which is why the loop starts at 1.
Result<UploadAssetInput> deserialize_upload_asset_input_seq(Json const& value)
{
    if (!value.is_array() || value.size() != 5)
        return fail_message(fmt::format("invalid length: expected {} with 5 elements", INPUT_TYPE_NAME));
    for (std::size_t i = 1; i < 5; ++i) {
        if (!value[i].is_string())
            return fail_message(fmt::format("invalid type: expected a string in {}", INPUT_TYPE_NAME));
    }
    if (!value[0].is_null() && !value[0].is_string())
        return fail_message(fmt::format("invalid type: expected a string in {}", INPUT_TYPE_NAME));
    UploadAssetInput input;
    if (value[0].is_string())
        input.session_id = value[0].get<std::string>();
    input.item_id = value[1].get<std::string>();
    input.kind = value[2].get<std::string>();
    input.bytes_base64 = value[3].get<std::string>();
    input.filename = value[4].get<std::string>();
    return input;
}

}
