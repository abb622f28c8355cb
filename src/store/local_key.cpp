#include "store/local_key.hpp"

#include "common/file_descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanto::store {

namespace {

namespace fs = std::filesystem;

Result<ByteString> read_whole_file(fs::path const& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return fail(AppError::io_from_errno(errno));
    ByteString bytes;
    std::array<std::uint8_t, 4096> buffer {};
    while (true) {
        auto count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(AppError::io_from_errno(errno));
        if (count == 0)
            break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
    }
    return bytes;
}

// Writes the file under a temporary name in the same folder and renames it into place, so
// that a crash never leaves a half-written key file behind. The file is readable by its
// owner only.
Result<void> write_file_atomically(fs::path const& path, std::span<std::uint8_t const> bytes)
{
    auto temporary = path;
    temporary += fmt::format(".tmp-{}", ::getpid());
    // Created afresh: a second name of another file left at the temporary name would otherwise
    // be cut and given the key.
    ::unlink(temporary.c_str());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        return fail(AppError::io_from_errno(errno));
    auto fail_and_remove = [&](int error_number) {
        ::unlink(temporary.c_str());
        return fail(AppError::io_from_errno(error_number));
    };
    if (auto written = file.write_all({ reinterpret_cast<char const*>(bytes.data()), bytes.size() }); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::fsync(file.get()) != 0)
        return fail_and_remove(errno);
    if (auto closed = file.close(); !closed) {
        ::unlink(temporary.c_str());
        return fail(std::move(closed).error());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail_and_remove(errno);
    return {};
}

// True when the file's metadata can be read, false when it does not exist. Any other
// failure (a folder we may not search) is an error: guessing "missing" here would make a
// new key and lose the old one.
Result<bool> file_exists(fs::path const& path)
{
    struct stat metadata { };
    if (::lstat(path.c_str(), &metadata) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return fail(AppError::io_from_errno(errno));
}

Result<void> create_secret_folder(fs::path const& secret_dir)
{
    std::error_code error;
    fs::create_directories(secret_dir, error);
    if (error)
        return fail(AppError::io(error));
    // The folder holds the key: only its owner may list or enter it.
    ::chmod(secret_dir.c_str(), 0700);
    return {};
}

LocalKey first_key_bytes(std::span<std::uint8_t const> bytes)
{
    LocalKey key {};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

Result<LocalKey> create_new_key(fs::path const& protected_file, platform::KeyProtection const& protection)
{
    LocalKey key {};
    if (!platform::random_bytes(key))
        return fail(AppError::crypto());
    auto blob = TRY(dpapi_protect_key(protection, key));
    TRY(write_file_atomically(protected_file, blob));
    return key;
}

// Sets an unusable protected file aside under the ".invalid." name and answers that name.
// When that fails the start-up stops: writing a new key over the file would destroy the
// only copy.
Result<fs::path> move_aside(fs::path const& protected_file, Clock const& clock)
{
    auto target = protected_file.parent_path() / fmt::format("{}{}", INVALID_KEY_PREFIX, clock.unix_ms());
    if (::rename(protected_file.c_str(), target.c_str()) != 0)
        return fail(AppError::io_from_errno(errno));
    return target;
}

Result<LocalKey> migrate_legacy_key(
    fs::path const& legacy_file, fs::path const& protected_file, platform::KeyProtection const& protection)
{
    auto bytes = TRY(read_whole_file(legacy_file));
    if (bytes.size() < LocalKey {}.size()) {
        platform::wipe(bytes);
        return fail_message(KEY_INVALID);
    }
    auto key = first_key_bytes(bytes);
    platform::wipe(bytes);
    auto blob = TRY(dpapi_protect_key(protection, key));
    TRY(write_file_atomically(protected_file, blob));
    ::unlink(legacy_file.c_str());
    return key;
}

}

Result<ByteString> dpapi_protect_key(platform::KeyProtection const& protection, std::span<std::uint8_t const> key)
{
    auto blob = protection.protect(key);
    if (!blob)
        return fail_message(fmt::format("{} {}", PROTECT_FAILED, blob.error().reason));
    return std::move(*blob);
}

Result<LoadedLocalKey> load_local_key_reporting(
    fs::path const& secret_dir, platform::KeyProtection const& protection, Clock const& clock)
{
    TRY(create_secret_folder(secret_dir));
    auto protected_file = secret_dir / PROTECTED_KEY_FILE;
    auto legacy_file = secret_dir / LEGACY_KEY_FILE;

    if (TRY(file_exists(protected_file))) {
        auto blob = TRY(read_whole_file(protected_file));
        auto opened = protection.unprotect(blob);
        if (!opened && opened.error().is_unavailable())
            return fail_message(fmt::format("{} {}", UNLOCK_FAILED, opened.error().reason));
        if (opened && opened->size() >= LocalKey {}.size()) {
            auto key = first_key_bytes(*opened);
            platform::wipe(*opened);
            return LoadedLocalKey { key, std::nullopt };
        }
        std::string reason = opened ? fmt::format("{} It holds {} bytes.", KEY_INVALID, opened->size())
                                    : fmt::format("{} {}", UNLOCK_FAILED, opened.error().reason);
        if (opened)
            platform::wipe(*opened);
        // Proven unusable for this user: set it aside and start over with a new key.
        auto set_aside = TRY(move_aside(protected_file, clock));
        auto key = TRY(create_new_key(protected_file, protection));
        return LoadedLocalKey { key, ReplacedKeyFile { std::move(set_aside), std::move(reason) } };
    }
    if (TRY(file_exists(legacy_file)))
        return LoadedLocalKey { TRY(migrate_legacy_key(legacy_file, protected_file, protection)), std::nullopt };
    return LoadedLocalKey { TRY(create_new_key(protected_file, protection)), std::nullopt };
}

Result<LocalKey> load_local_key(
    fs::path const& secret_dir, platform::KeyProtection const& protection, Clock const& clock)
{
    return TRY(load_local_key_reporting(secret_dir, protection, clock)).key;
}

}
