// Cached audio served from a large file through the real overlay server: every reply carries
// exactly the bytes asked for, and the process's memory does not grow with the file's size or
// with the number of replies sending it at once.

#include "song_requests/youtube_routes_fixture.hpp"

#include <array>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vanto::song_requests {
namespace {

using namespace testing;

constexpr std::uint64_t FILE_BYTES = 200ull * 1024 * 1024;
constexpr std::uint64_t MIB = 1024 * 1024;

// Peak resident memory of this process in kB, as the kernel counts it.
std::uint64_t peak_resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    }
    return 0;
}

// What a streamed reply held: its head, its length, and the bytes at the places asked about.
struct Streamed {
    int status = 0;
    std::string head;
    std::uint64_t length = 0;
    std::map<std::uint64_t, char> seen;
};

// Reads a reply without keeping its body: only its length and the bytes at `watched` (offsets
// into the body) are kept, so that the client's own memory stays small.
Streamed stream_reply(std::uint16_t port, std::string const& target, std::string const& extra_headers,
    std::vector<std::uint64_t> const& watched)
{
    Streamed result;
    int const fd = test_support::connect_to(port);
    if (fd < 0)
        return result;
    test_support::send_text(
        fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers + "\r\n");
    std::array<char, 65536> buffer {};
    std::string head;
    bool in_body = false;
    while (true) {
        auto const got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (!in_body) {
            head.append(chunk);
            auto const end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            in_body = true;
            chunk = std::string_view(head).substr(end + 4);
            std::string rest(chunk);
            head.resize(end);
            for (auto offset : watched)
                if (offset < rest.size())
                    result.seen[offset] = rest[offset];
            result.length = rest.size();
            continue;
        }
        for (auto offset : watched)
            if (offset >= result.length && offset < result.length + chunk.size())
                result.seen[offset] = chunk[offset - result.length];
        result.length += chunk.size();
    }
    ::close(fd);
    result.head = head;
    if (head.size() > 12)
        result.status = std::stoi(head.substr(9, 3));
    return result;
}

class YoutubeAudioFile : public YoutubeRoutesFixture {
protected:
    std::string const name = "big-1700000000000.webm";
    // Known bytes at a few places of an otherwise sparse (all-zero) file.
    std::map<std::uint64_t, char> const marks { { 0, 'A' }, { MIB + 7, 'B' }, { 100 * MIB, 'C' },
        { FILE_BYTES - 1, 'D' } };

    void SetUp() override
    {
        start();
        std::filesystem::create_directories(audio_dir());
        int const fd = ::open((audio_dir() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FILE_BYTES)), 0);
        for (auto const& [offset, byte] : marks)
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
    }

    // The body offsets worth checking in a reply of `length` bytes from `first`: every mark it
    // covers, and its first and last byte.
    std::vector<std::uint64_t> watched(std::uint64_t first, std::uint64_t length) const
    {
        std::vector<std::uint64_t> offsets { 0, length - 1 };
        for (auto const& [offset, byte] : marks)
            if (offset >= first && offset < first + length)
                offsets.push_back(offset - first);
        return offsets;
    }

    char expected_at(std::uint64_t offset) const
    {
        auto found = marks.find(offset);
        return found == marks.end() ? '\0' : found->second;
    }
};

TEST_F(YoutubeAudioFile, ConcurrentRangesOfALargeFileAreExactAndKeepMemorySmall)
{
    struct Case {
        std::string range; // empty: no Range header
        int status;
        std::uint64_t first;
        std::uint64_t length;
    };
    std::vector<Case> const cases {
        { "bytes=0-0", 206, 0, 1 },
        { "bytes=1048570-1048585", 206, MIB - 6, 16 },
        { "bytes=-16", 206, FILE_BYTES - 16, 16 },
        { "bytes=104857600-", 206, 100 * MIB, FILE_BYTES - 100 * MIB },
        { "bytes=0-99999999999", 206, 0, FILE_BYTES },
        { "", 200, 0, FILE_BYTES },
        { "items=0-", 200, 0, FILE_BYTES },
    };
    auto const before = peak_resident_kb();
    ASSERT_GT(before, 0u);

    constexpr int COPIES = 2;
    std::vector<Streamed> results(cases.size() * COPIES);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < results.size(); ++index) {
        threads.emplace_back([&, index] {
            auto const& test = cases[index % cases.size()];
            results[index] = stream_reply(port, "/api/youtube/audio/" + name,
                test.range.empty() ? "" : "Range: " + test.range + "\r\n", watched(test.first, test.length));
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto const after = peak_resident_kb();

    for (std::size_t index = 0; index < results.size(); ++index) {
        auto const& test = cases[index % cases.size()];
        auto const& got = results[index];
        SCOPED_TRACE(test.range.empty() ? "no range" : test.range);
        EXPECT_EQ(got.status, test.status) << got.head;
        EXPECT_EQ(got.length, test.length);
        EXPECT_EQ(header_of({ got.status, got.head, {} }, "Content-Length"), std::to_string(test.length));
        EXPECT_EQ(header_of({ got.status, got.head, {} }, "Content-Type"), "audio/webm");
        EXPECT_EQ(header_of({ got.status, got.head, {} }, "Accept-Ranges"), "bytes");
        if (test.status == 206) {
            EXPECT_EQ(header_of({ got.status, got.head, {} }, "Content-Range"),
                fmt::format("bytes {}-{}/{}", test.first, test.first + test.length - 1, FILE_BYTES));
        }
        for (auto offset : watched(test.first, test.length)) {
            auto found = got.seen.find(offset);
            ASSERT_NE(found, got.seen.end()) << "the body ended before offset " << offset;
            EXPECT_EQ(found->second, expected_at(test.first + offset)) << "at body offset " << offset;
        }
    }
    // Reading the file whole for each reply took the peak up by the file's size per reply.
    EXPECT_LT(after - before, 100u * 1024) << "peak resident memory grew by " << (after - before) / 1024 << " MB";
}

}
}
