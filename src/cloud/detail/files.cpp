/*
 * Reads whole files into memory, and makes lowercase hexadecimal text from SHA-256 digests and
 * random bytes. Failures of reading and of the random source are returned to the caller.
 */
#include "cloud/detail/files.hpp"

#include "common/file_descriptor.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vanto::cloud::detail {

Result<std::string> read_regular_file(std::filesystem::path const& path)
{
    return read_opened_file(TRY(open_regular_file(path)));
}

Result<std::string> read_opened_file(OpenedFile const& opened)
{
    std::string bytes;
    // The size is only a hint for the allocation; the loop reads to the end of the file, even if
    // its length has changed since opening.
    bytes.reserve(static_cast<std::size_t>(opened.size));
    char buffer[65536];
    while (true) {
        auto count = ::read(opened.file.get(), buffer, sizeof buffer);
        // A signal interrupted the read before it delivered anything, so it is simply repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(AppError::io_from_errno(errno));
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode_lower(std::span<std::uint8_t const>(digest, length));
}

// The count is in bytes, so the text is twice as long: 16 gives 32 digits.
Result<std::string> random_hex(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        return fail_message("random source failed");
    return hex_encode_lower(std::span<std::uint8_t const>(bytes));
}

}
