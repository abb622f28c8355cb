// Build-time generator of the embedded asset table.
//
//   asset_table_gen <input-folder> <output.cpp> <output.bin> <function-name>
//
// Every file under the input folder becomes one entry keyed "/" + its relative path. Each
// distinct content is compressed once as a Brotli stream with a 22-bit window; files with
// equal bytes share that stream. The streams go, one after another, into output.bin, which
// the generated source pulls into read-only data with .incbin; the source holds only the
// sorted keys, offsets, sizes and the SHA-256 script hash of every ".js" file, and defines
// vanto::<function-name>() returning the EmbeddedAssetTable.

#include <algorithm>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_BITS = 22;

struct Stream {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct Entry {
    std::string key;
    std::size_t stream = 0;
};

[[noreturn]] void die(std::string const& message)
{
    std::cerr << "asset_table_gen: " << message << '\n';
    std::exit(1);
}

std::string read_file(fs::path const& path)
{
    std::ifstream input(path, std::ios::binary);
    if (!input)
        die("cannot read " + path.string());
    return { std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>() };
}

std::string sha256(std::string const& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        die("SHA-256 failed");
    return { reinterpret_cast<char const*>(digest), length };
}

std::string script_hash_text(std::string const& digest)
{
    std::string encoded(4 * ((digest.size() + 2) / 3) + 1, '\0');
    auto length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
        reinterpret_cast<unsigned char const*>(digest.data()), static_cast<int>(digest.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "'sha256-" + encoded + "'";
}

std::string compress(std::string const& bytes)
{
    // The encoder writes an empty input with the smallest window; the table's streams all
    // declare the same window: WBITS 22, then one last, empty meta-block.
    if (bytes.empty())
        return std::string(1, '\x3b');
    // Text compresses well at the highest quality; large pictures and sounds gain little
    // from it and would slow the build.
    int quality = bytes.size() <= (1u << 20) ? BROTLI_MAX_QUALITY : 6;
    std::size_t capacity = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
    std::string output(capacity, '\0');
    std::size_t encoded_size = output.size();
    if (!BrotliEncoderCompress(quality, WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
            reinterpret_cast<std::uint8_t const*>(bytes.data()), &encoded_size,
            reinterpret_cast<std::uint8_t*>(output.data())))
        die("Brotli compression failed");
    output.resize(encoded_size);
    return output;
}

// A C++ string literal of arbitrary bytes; octal escapes end after three digits, so they
// cannot swallow a following character.
std::string literal(std::string const& bytes)
{
    std::string text = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            text.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            text += escape;
        }
    }
    return text + "\"";
}

bool is_identifier(std::string const& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::ranges::all_of(name,
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string assembler_string(std::string const& path)
{
    std::string text;
    for (char c : path) {
        if (c == '"' || c == '\\')
            text.push_back('\\');
        text.push_back(c);
    }
    return text;
}

}

int main(int argc, char** argv)
{
    if (argc != 5)
        die("usage: asset_table_gen <input-folder> <output.cpp> <output.bin> <function-name>");
    fs::path input_folder = argv[1];
    fs::path output_source = argv[2];
    fs::path output_payload = fs::absolute(argv[3]);
    std::string function_name = argv[4];
    if (!is_identifier(function_name))
        die("the function name must be a C++ identifier");
    if (!fs::is_directory(input_folder))
        die("not a folder: " + input_folder.string());

    std::vector<std::pair<std::string, fs::path>> files;
    for (auto const& item : fs::recursive_directory_iterator(input_folder)) {
        if (!item.is_regular_file())
            continue;
        auto relative = fs::relative(item.path(), input_folder).generic_string();
        files.emplace_back("/" + relative, item.path());
    }
    std::ranges::sort(files);

    std::string payload;
    std::vector<Stream> streams;
    std::map<std::string, std::size_t> stream_of_digest;
    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;

    for (auto const& [key, path] : files) {
        auto bytes = read_file(path);
        auto digest = sha256(bytes);
        auto known = stream_of_digest.find(digest);
        std::size_t stream_index;
        if (known != stream_of_digest.end()) {
            stream_index = known->second;
        } else {
            auto compressed = compress(bytes);
            streams.push_back({ payload.size(), compressed.size() });
            payload += compressed;
            stream_index = streams.size() - 1;
            stream_of_digest.emplace(digest, stream_index);
        }
        entries.push_back({ key, stream_index });
        if (key.ends_with(".js"))
            script_hashes.push_back(script_hash_text(digest));
    }
    if (payload.size() > UINT32_MAX)
        die("the assets exceed 4 GiB");

    {
        std::ofstream output(output_payload, std::ios::binary | std::ios::trunc);
        output.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        if (!output)
            die("cannot write " + output_payload.string());
    }

    std::string symbol = "vanto_assets_" + function_name;
    std::vector<std::string> assembler = {
        ".section .rodata." + symbol + ",\"a\",@progbits\n",
        ".balign 16\n",
        ".globl " + symbol + "_payload\n",
        ".hidden " + symbol + "_payload\n",
        symbol + "_payload:\n",
        ".incbin \"" + assembler_string(output_payload.string()) + "\"\n",
        ".previous\n",
    };
    std::ostringstream source;
    source << "// Generated by tools/asset_table_gen from " << input_folder.generic_string() << ". Do not edit.\n"
           << "#include \"app_context/asset_table.hpp\"\n\n#include <array>\n#include <cstdint>\n\n"
           << "extern \"C\" std::uint8_t const " << symbol << "_payload[];\n\n"
           << "__asm__(";
    for (auto const& line : assembler)
        source << "\n    " << literal(line);
    source << ");\n\n"
           << "namespace {\n\n"
           << "constexpr std::array<vanto::AssetEntry, " << entries.size() << "> ENTRIES = { {\n";
    for (auto const& entry : entries) {
        auto const& stream = streams[entry.stream];
        source << "    { " << literal(entry.key) << ", " << stream.offset << "u, " << stream.size << "u },\n";
    }
    source << "} };\n\n"
           << "constexpr std::array<vanto::ScriptHash, " << script_hashes.size() << "> SCRIPT_HASHES = { {\n";
    for (auto const& hash : script_hashes)
        source << "    { vanto::ScriptHashKind::Script, " << literal(hash) << " },\n";
    source << "} };\n\n}\n\n"
           << "namespace vanto {\n\n"
           << "EmbeddedAssetTable " << function_name << "()\n{\n"
           << "    return {\n"
           << "        ENTRIES,\n"
           << "        std::span<std::uint8_t const>(" << symbol << "_payload, " << payload.size() << "u),\n"
           << "        SCRIPT_HASHES,\n"
           << "        {},\n"
           << "    };\n}\n\n}\n";

    std::ofstream output(output_source, std::ios::trunc);
    output << source.str();
    if (!output)
        die("cannot write " + output_source.string());
    std::cerr << "asset_table_gen: " << entries.size() << " keys, " << streams.size() << " streams, " << payload.size()
              << " stored bytes, " << script_hashes.size() << " script hashes\n";
    return 0;
}
