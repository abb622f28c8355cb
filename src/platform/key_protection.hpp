#pragma once

#include "common/app_error.hpp"
#include "platform/aes_gcm.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vanto::platform {

// Our stand-in for Windows DPAPI: protect and unprotect a few secret bytes so that only
// this user account can open them again. The protected blob begins with a small header
// that names the protector that made it, so a blob is always opened the way it was made.
enum class Protector : std::uint8_t {
    SecretService = 1, // a wrapping key kept in the user's Secret Service keyring
    MachineWrap = 2, // a wrapping key derived from the machine id and the user id
};

char const* protector_name(Protector protector);

// Why protecting or unprotecting failed. The difference matters to the caller: a blob that
// is Corrupt can never be opened by this user (authentication failed, unknown format, the
// keyring entry is gone), while an Unavailable protector may work again later (no session
// bus, locked keyring, unreadable machine id) and must not cost the user the secret.
struct ProtectionFailure {
    enum class Kind { Unavailable, Corrupt };
    Kind kind;
    // An English sentence for the user; never carries key material.
    std::string reason;

    static ProtectionFailure unavailable(std::string reason) { return { Kind::Unavailable, std::move(reason) }; }
    static ProtectionFailure corrupt(std::string reason) { return { Kind::Corrupt, std::move(reason) }; }
    bool is_unavailable() const { return kind == Kind::Unavailable; }
    bool is_corrupt() const { return kind == Kind::Corrupt; }
};

template<class T> using ProtectionResult = Expected<T, ProtectionFailure>;

// The keyring side of the Secret Service protector: keeps wrapping secrets by id.
// Injectable so that tests can play a locked or missing keyring.
class SecretServiceBackend {
public:
    virtual ~SecretServiceBackend() = default;
    // Unavailable when the service cannot be reached or its keyring is locked.
    virtual ProtectionResult<void> store_secret(std::string_view id, std::span<std::uint8_t const> secret) = 0;
    // Corrupt when no entry with this id exists; Unavailable when unreachable or locked.
    virtual ProtectionResult<ByteString> lookup_secret(std::string_view id) = 0;
};

// The libsecret backend, or null when this process has no session bus to reach it on.
std::shared_ptr<SecretServiceBackend> libsecret_backend();

struct KeyProtectionOptions {
    // Null: the Secret Service is not used at all (new blobs use the machine wrap).
    std::shared_ptr<SecretServiceBackend> secret_service;
    std::filesystem::path machine_id_path = "/etc/machine-id";
    std::uint32_t uid = 0;
};

class KeyProtection {
public:
    explicit KeyProtection(KeyProtectionOptions options);

    // The protection of the running user: the Secret Service when a session bus exists,
    // else the machine wrap over /etc/machine-id (or D-Bus's copy of it).
    static KeyProtection for_this_user();

    // Protects with the Secret Service when it is configured and available, else with the
    // machine wrap. Fails Unavailable only when no protector can be used.
    ProtectionResult<ByteString> protect(std::span<std::uint8_t const> secret) const;

    // Opens a blob with the protector named in its header.
    ProtectionResult<ByteString> unprotect(std::span<std::uint8_t const> blob) const;

    // The protector named in a blob's header, or nothing when the header is not ours.
    static std::optional<Protector> protector_of(std::span<std::uint8_t const> blob);

private:
    ProtectionResult<ByteString> protect_with_secret_service(std::span<std::uint8_t const> secret) const;
    ProtectionResult<ByteString> protect_with_machine_wrap(std::span<std::uint8_t const> secret) const;
    ProtectionResult<ByteString> unprotect_secret_service(std::span<std::uint8_t const> blob) const;
    ProtectionResult<ByteString> unprotect_machine_wrap(std::span<std::uint8_t const> blob) const;
    ProtectionResult<std::array<std::uint8_t, Aes256Gcm::KEY_SIZE>> machine_wrap_key(
        std::span<std::uint8_t const> salt) const;

    KeyProtectionOptions m_options;
};

}
