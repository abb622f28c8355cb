#pragma once

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vanto::cloud::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a command line of fixed words and paths from our own temporary folders.
inline void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

inline std::string sha256_of(std::string_view bytes)
{
    test_support::TempDir dir("vanto-sha");
    write_bytes(dir.path() / "in", bytes);
    run("sha256sum " + (dir.path() / "in").string() + " > " + (dir.path() / "out").string());
    return read_bytes(dir.path() / "out").substr(0, 64);
}

// An Ed25519 key pair made by openssl for this run; signatures come from openssl too, so
// the verifier is checked against code that is not ours.
class SigningKey {
public:
    SigningKey()
    {
        auto key = m_dir.path() / "key.pem";
        run("openssl genpkey -algorithm ed25519 -out " + key.string() + " 2>/dev/null");
        run("openssl pkey -in " + key.string() + " -pubout -outform DER -out " + (m_dir.path() / "pub.der").string());
        auto der = read_bytes(m_dir.path() / "pub.der");
        m_public_hex = hex_encode_lower(std::string_view(der).substr(der.size() - 32));
    }

    std::string const& public_hex() const { return m_public_hex; }

    std::string sign_hex(std::string_view message) const
    {
        auto input = m_dir.path() / "message";
        auto output = m_dir.path() / "signature";
        write_bytes(input, message);
        run("openssl pkeyutl -sign -rawin -inkey " + (m_dir.path() / "key.pem").string() + " -in " + input.string()
            + " -out " + output.string());
        return hex_encode_lower(read_bytes(output));
    }

    // A catalogue entry whose "manifest" envelope signs the manifest's compact text.
    Json signed_entry(Json const& manifest, std::string const& download_url = "") const
    {
        auto text = manifest.dump();
        Json entry { { "manifest",
            Json { { "signed", text }, { "signature", sign_hex(text) }, { "signatureAlg", "ed25519" } } } };
        if (!download_url.empty())
            entry["downloadUrl"] = download_url;
        return entry;
    }

private:
    test_support::TempDir m_dir { "vanto-key" };
    std::string m_public_hex;
};

struct ZipMember {
    std::string name;
    std::string data;
    // Python zipfile's constants: 0 stored, 8 deflated.
    int compression = 8;
    // Unix mode in the upper half of the external attributes, 0 for none.
    unsigned unix_mode = 0;
};

// Debian's own interpreter: a version manager's shim in front of it costs seconds a call.
inline std::string python_program() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// An archive written by python3's zipfile, independent of the reader under test.
inline std::string make_zip(std::vector<ZipMember> const& members)
{
    test_support::TempDir dir("vanto-zip");
    std::string script = "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1], 'w')\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto data_file = dir.path() / ("member" + std::to_string(i));
        write_bytes(data_file, members[i].data);
        auto name_file = dir.path() / ("name" + std::to_string(i));
        write_bytes(name_file, members[i].name);
        script += "info = zipfile.ZipInfo(open(r'" + name_file.string() + "', 'rb').read().decode('utf-8'))\n";
        script += "info.compress_type = " + std::to_string(members[i].compression) + "\n";
        if (members[i].unix_mode)
            script
                += "info.create_system = 3\ninfo.external_attr = " + std::to_string(members[i].unix_mode) + " << 16\n";
        script += "z.writestr(info, open(r'" + data_file.string() + "', 'rb').read())\n";
    }
    script += "z.close()\n";
    write_bytes(dir.path() / "make.py", script);
    auto archive = dir.path() / "out.zip";
    run(python_program() + " -W ignore " + (dir.path() / "make.py").string() + " " + archive.string());
    return read_bytes(archive);
}

// Replaces every occurrence of `from` by `to` (same length), e.g. a marker in a name.
inline std::string patch_all(std::string bytes, std::string_view from, std::string_view to)
{
    for (auto position = bytes.find(from); position != std::string::npos; position = bytes.find(from, position + 1))
        bytes.replace(position, from.size(), to);
    return bytes;
}

// Every regular file and link below `root`, as relative paths, and every folder whose name
// starts with ".tmp-" or ".old-" (leftovers of an install).
inline std::vector<std::string> tree_of(fs::path const& root)
{
    std::vector<std::string> entries;
    if (!fs::exists(root))
        return entries;
    for (auto const& item : fs::recursive_directory_iterator(root)) {
        auto name = item.path().filename().string();
        bool leftover = item.is_directory() && (name.starts_with(".tmp-") || name.starts_with(".old-"));
        if (!item.is_directory() || item.is_symlink() || leftover)
            entries.push_back(fs::relative(item.path(), root).generic_string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}
