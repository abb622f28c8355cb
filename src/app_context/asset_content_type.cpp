#include "app_context/asset_table.hpp"
#include "common/mime_type.hpp"
#include "common/text.hpp"

#include <array>
#include <cstring>

namespace vanto {

namespace {

using Bytes = std::span<std::uint8_t const>;

bool starts_with(Bytes bytes, std::string_view signature, std::size_t offset = 0)
{
    return bytes.size() >= offset + signature.size()
        && std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
}

// MP3 without an ID3 tag starts with a frame header: eleven set sync bits, then a layer that
// is not the reserved value.
bool is_mpeg_audio_frame(Bytes bytes)
{
    return bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0 && (bytes[1] & 0x06) != 0;
}

// ISO media files say what they are in the major brand of their leading "ftyp" box.
std::optional<std::string_view> iso_media_type(Bytes bytes)
{
    if (!starts_with(bytes, "ftyp", 4) || bytes.size() < 12)
        return std::nullopt;
    std::string_view brand(reinterpret_cast<char const*>(bytes.data()) + 8, 4);
    if (brand == "avif" || brand == "avis")
        return "image/avif";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
        return "image/heif";
    if (brand == "M4A " || brand == "M4B ")
        return "audio/m4a";
    if (brand == "M4V " || brand == "M4VH" || brand == "M4VP")
        return "video/x-m4v";
    if (brand == "qt  ")
        return "video/quicktime";
    return "video/mp4";
}

struct Signature {
    std::string_view magic;
    std::size_t offset;
    std::string_view type;
};

// Leading bytes of the binary formats a page may embed: images, sound, video, fonts and
// archives.
constexpr std::array SIGNATURES {
    Signature { "\x89PNG\r\n\x1A\n", 0, "image/png" },
    Signature { "\xFF\xD8\xFF", 0, "image/jpeg" },
    Signature { "GIF87a", 0, "image/gif" },
    Signature { "GIF89a", 0, "image/gif" },
    Signature { "BM", 0, "image/bmp" },
    Signature { std::string_view("\x00\x00\x01\x00", 4), 0, "image/vnd.microsoft.icon" },
    Signature { "II*", 0, "image/tiff" },
    Signature { std::string_view("MM\x00*", 4), 0, "image/tiff" },
    Signature { "ID3", 0, "audio/mpeg" },
    Signature { "OggS", 0, "audio/ogg" },
    Signature { "fLaC", 0, "audio/x-flac" },
    Signature { "MThd", 0, "audio/midi" },
    Signature { "\x1A\x45\xDF\xA3", 0, "video/webm" },
    Signature { "wOFF", 0, "application/font-woff" },
    Signature { "wOF2", 0, "application/font-woff" },
    Signature { std::string_view("\x00\x01\x00\x00\x00", 5), 0, "application/font-sfnt" },
    Signature { "OTTO", 0, "application/font-sfnt" },
    Signature { std::string_view("\x00"
                                 "asm",
                    4),
        0, "application/wasm" },
    Signature { "%PDF", 0, "application/pdf" },
    Signature { "PK\x03\x04", 0, "application/zip" },
    Signature { "\x1F\x8B\x08", 0, "application/gzip" },
};

std::optional<std::string_view> recognise_binary(Bytes bytes)
{
    if (starts_with(bytes, "RIFF")) {
        if (starts_with(bytes, "WEBP", 8))
            return "image/webp";
        if (starts_with(bytes, "WAVE", 8))
            return "audio/x-wav";
        if (starts_with(bytes, "AVI ", 8))
            return "video/x-msvideo";
    }
    if (auto type = iso_media_type(bytes))
        return type;
    for (auto const& signature : SIGNATURES) {
        if (starts_with(bytes, signature.magic, signature.offset))
            return signature.type;
    }
    if (is_mpeg_audio_frame(bytes))
        return "audio/mpeg";
    return std::nullopt;
}

std::string_view type_for_extension(std::string_view key)
{
    auto name = key.substr(key.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    // Pages are the embedded files without a listed extension; extensions are compared with
    // their letter case.
    return media_type_for_extension(name.substr(dot + 1), MediaTypeUse::EmbeddedAsset).value_or("text/html");
}

}

std::string embedded_asset_content_type(std::string_view key, std::span<std::uint8_t const> bytes)
{
    // SVG is text to a byte recogniser; its extension says more.
    if (!key.ends_with(".svg")) {
        if (auto type = recognise_binary(bytes))
            return std::string(*type);
    }
    return std::string(type_for_extension(key));
}

}
