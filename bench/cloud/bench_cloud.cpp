// One overlay package (about 14 MiB, 400 deflated files) installed through the real install
// path (unpack into staging, check every listed digest, swap the folder in), beside unzip
// and sha256sum doing the same unpacking and hashing of the same archive in the same run.

#include "cloud/detail/files.hpp"
#include "cloud/package_install.hpp"
#include "common/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace vanto;
namespace fs = std::filesystem;

// Passed to the Python script as its second argument. With 50 files to a folder, 400 files fill
// part0 to part7.
constexpr int FILES = 400;
// Both sides run this many times and the fastest round of each is reported, which damps noise from
// other work on the machine.
constexpr int ROUNDS = 3;

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the whole benchmark on a non-zero status, so code after a call can rely on the command
// having worked.
void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_cloud: command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

}

int main()
{
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // string and the root path is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vanto-bench-cloud-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    fs::path root = pattern;
    auto archive_path = root / "package.zip";
    // Files of mixed text and random bytes, so deflate has work but does not collapse them.
    run(fmt::format("/usr/bin/python3 - {} {} <<'PY'\n"
                    "import os, random, sys, zipfile\n"
                    "random.seed(7)\n"
                    "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                    "for i in range(int(sys.argv[2])):\n"
                    "    text = ''.join(random.choice('abcdefghij {{}}();') for _ in range(24000)).encode()\n"
                    "    z.writestr(f'assets/part{{i // 50}}/file{{i}}.js', text + os.urandom(24000))\n"
                    "z.close()\n"
                    "PY",
        archive_path.string(), FILES));
    // Read before any clock starts: the install is handed bytes already in memory, while unzip
    // opens the file itself inside its timed span.
    auto archive = read_all(archive_path);

    // The manifest lists every file with its digest, as a publisher's would.
    run(fmt::format("cd {} && mkdir listing && cd listing && unzip -q ../package.zip", root.string()));
    Json files = Json::array();
    for (auto const& item : fs::recursive_directory_iterator(root / "listing")) {
        if (!item.is_regular_file())
            continue;
        // Paths are made relative to the listing folder with forward slashes, so they match the
        // names inside the archive, such as assets/part0/file0.js.
        files.push_back(Json { { "path", fs::relative(item.path(), root / "listing").generic_string() },
            { "sha256", cloud::detail::sha256_hex(read_all(item.path())) } });
    }
    Json manifest { { "v", 1 }, { "packageId", "bench" }, { "version", "1.0.0" }, { "files", files } };

    SystemClock clock;
    // Larger than any real round, so the first measured time replaces it.
    double ours = 1e9;
    double anchor = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        auto start = std::chrono::steady_clock::now();
        // The data folder is not cleared between rounds, so the second and third install the same
        // package and version over the previous result.
        auto installed = cloud::install_package_archive(root / "data", "bench", "1.0.0", archive, manifest, clock);
        auto elapsed = seconds_since(start);
        if (!installed) {
            std::fprintf(stderr, "bench_cloud: install failed: %s\n", installed.error().text().c_str());
            return 1;
        }
        ours = std::min(ours, elapsed);

        // Cleared outside the timed span. The plain mkdir below fails on an existing folder, which
        // would end the benchmark in the second round.
        fs::remove_all(root / "anchor");
        start = std::chrono::steady_clock::now();
        run(fmt::format("mkdir {0} && unzip -q {1} -d {0} && find {0} -type f -exec sha256sum {{}} + > /dev/null",
            (root / "anchor").string(), archive_path.string()));
        anchor = std::min(anchor, seconds_since(start));
    }
    // The compressed size serves both rates and cancels out of the ratio, leaving anchor time over
    // our time: 0.5 s for ours against 0.4 s gives 0.8, and above 1 the install is faster.
    double mebibytes = static_cast<double>(archive.size()) / (1024.0 * 1024.0);
    std::printf("%s",
        fmt::format(
            "package_install: ours {:.1f} MiB/s, anchor {:.1f} MiB/s (unzip -q + sha256sum, {:.2f} s), ratio {:.3f}\n",
            mebibytes / ours, mebibytes / anchor, anchor, anchor / ours)
            .c_str());
    fs::remove_all(root);
    return 0;
}
