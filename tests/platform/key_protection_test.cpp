#include "platform/key_protection.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace vanto::platform {
namespace {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

// A keyring in memory that can be locked or made unreachable.
class FakeKeyring final : public SecretServiceBackend {
public:
    enum class Mode { Open, Locked, Unreachable };

    ProtectionResult<void> store_secret(std::string_view id, std::span<std::uint8_t const> secret) override
    {
        if (auto failure = refusal())
            return std::unexpected(*failure);
        entries[std::string(id)] = ByteString(secret.begin(), secret.end());
        return {};
    }

    ProtectionResult<ByteString> lookup_secret(std::string_view id) override
    {
        if (auto failure = refusal())
            return std::unexpected(*failure);
        auto entry = entries.find(std::string(id));
        if (entry == entries.end())
            return std::unexpected(ProtectionFailure::corrupt("gone"));
        return entry->second;
    }

    std::optional<ProtectionFailure> refusal() const
    {
        if (mode == Mode::Locked)
            return ProtectionFailure::unavailable("The Secret Service keyring is locked; unlock it and start again.");
        if (mode == Mode::Unreachable)
            return ProtectionFailure::unavailable("The Secret Service cannot be reached (test).");
        return std::nullopt;
    }

    Mode mode = Mode::Open;
    std::map<std::string, ByteString> entries;
};

struct Machine {
    Machine() { std::ofstream(machine_id) << "4f1c2a9e8d7b6c5a4f1c2a9e8d7b6c5a\n"; }

    KeyProtection protection(std::uint32_t uid = 1000, std::shared_ptr<SecretServiceBackend> keyring = nullptr) const
    {
        return KeyProtection({ .secret_service = std::move(keyring), .machine_id_path = machine_id, .uid = uid });
    }

    TempDir folder;
    fs::path machine_id = folder.path() / "machine-id";
};

ByteString secret_bytes()
{
    return ByteString { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
        27, 28, 29, 30, 31, 32 };
}

TEST(KeyProtection, MachineWrapRoundTripsAndNamesItself)
{
    Machine machine;
    auto protection = machine.protection();
    auto blob = protection.protect(secret_bytes());
    ASSERT_TRUE(blob.has_value()) << blob.error().reason;
    EXPECT_EQ(KeyProtection::protector_of(*blob), Protector::MachineWrap);
    EXPECT_EQ(std::search(blob->begin(), blob->end(), secret_bytes().begin(), secret_bytes().end()), blob->end());
    EXPECT_EQ(protection.unprotect(*blob).value(), secret_bytes());
    EXPECT_NE(protection.protect(secret_bytes()).value(), *blob) << "fresh salt and nonce";
}

TEST(KeyProtection, BlobOfAnotherUserOrMachineIsCorrupt)
{
    Machine machine;
    auto blob = machine.protection(1000).protect(secret_bytes()).value();
    auto other_user = machine.protection(1001).unprotect(blob);
    ASSERT_FALSE(other_user.has_value());
    EXPECT_TRUE(other_user.error().is_corrupt());

    Machine other_machine;
    std::ofstream(other_machine.machine_id) << "00000000000000000000000000000000\n";
    auto elsewhere = other_machine.protection(1000).unprotect(blob);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_TRUE(elsewhere.error().is_corrupt());
}

TEST(KeyProtection, EveryAlteredByteIsCorrupt)
{
    Machine machine;
    auto protection = machine.protection();
    auto blob = protection.protect(secret_bytes()).value();
    for (std::size_t index = 0; index < blob.size(); ++index) {
        auto altered = blob;
        altered[index] ^= 0x01;
        auto opened = protection.unprotect(altered);
        ASSERT_FALSE(opened.has_value()) << index;
        EXPECT_TRUE(opened.error().is_corrupt()) << index;
    }
    for (std::size_t size : { 0u, 20u, 48u }) {
        auto opened = protection.unprotect(std::span(blob).first(size));
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is_corrupt());
    }
}

TEST(KeyProtection, MissingOrEmptyMachineIdIsUnavailable)
{
    Machine machine;
    auto blob = machine.protection().protect(secret_bytes()).value();
    for (bool empty : { false, true }) {
        if (empty)
            std::ofstream(machine.machine_id) << "  \n";
        else
            fs::remove(machine.machine_id);
        auto opened = machine.protection().unprotect(blob);
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().is_unavailable());
        EXPECT_NE(opened.error().reason.find("machine id"), std::string::npos) << opened.error().reason;
        auto protected_blob = machine.protection().protect(secret_bytes());
        ASSERT_FALSE(protected_blob.has_value());
        EXPECT_TRUE(protected_blob.error().is_unavailable());
    }
}

TEST(KeyProtection, SecretServiceIsUsedWhenAvailable)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    auto protection = machine.protection(1000, keyring);
    auto blob = protection.protect(secret_bytes()).value();
    EXPECT_EQ(KeyProtection::protector_of(blob), Protector::SecretService);
    ASSERT_EQ(keyring->entries.size(), 1u);
    EXPECT_EQ(protection.unprotect(blob).value(), secret_bytes());

    // Even with the machine id gone the keyring alone opens it.
    fs::remove(machine.machine_id);
    EXPECT_EQ(protection.unprotect(blob).value(), secret_bytes());
}

TEST(KeyProtection, SecretServiceFailuresAreTold)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    auto blob = machine.protection(1000, keyring).protect(secret_bytes()).value();

    struct Case {
        char const* name;
        FakeKeyring::Mode mode;
        bool forget_entry;
        bool with_keyring;
        ProtectionFailure::Kind expected;
    };
    std::vector<Case> cases {
        { "locked keyring", FakeKeyring::Mode::Locked, false, true, ProtectionFailure::Kind::Unavailable },
        { "unreachable service", FakeKeyring::Mode::Unreachable, false, true, ProtectionFailure::Kind::Unavailable },
        { "no session bus", FakeKeyring::Mode::Open, false, false, ProtectionFailure::Kind::Unavailable },
        { "entry deleted", FakeKeyring::Mode::Open, true, true, ProtectionFailure::Kind::Corrupt },
    };
    for (auto const& test_case : cases) {
        auto copy = std::make_shared<FakeKeyring>(*keyring);
        copy->mode = test_case.mode;
        if (test_case.forget_entry)
            copy->entries.clear();
        auto protection = machine.protection(1000, test_case.with_keyring ? copy : nullptr);
        auto opened = protection.unprotect(blob);
        ASSERT_FALSE(opened.has_value()) << test_case.name;
        EXPECT_EQ(opened.error().kind, test_case.expected) << test_case.name;
        EXPECT_FALSE(opened.error().reason.empty());
    }
}

TEST(KeyProtection, LockedKeyringAtCreationFallsBackToTheMachineWrap)
{
    Machine machine;
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->mode = FakeKeyring::Mode::Locked;
    auto blob = machine.protection(1000, keyring).protect(secret_bytes()).value();
    EXPECT_EQ(KeyProtection::protector_of(blob), Protector::MachineWrap);
    EXPECT_EQ(machine.protection(1000).unprotect(blob).value(), secret_bytes());
}

// Only where this process has a session bus with a Secret Service on it.
TEST(KeyProtection, RealSecretServiceRoundTrip)
{
    auto backend = libsecret_backend();
    if (!backend)
        GTEST_SKIP() << "no session bus";
    Machine machine;
    auto protection = machine.protection(1000, backend);
    auto blob = protection.protect(secret_bytes());
    ASSERT_TRUE(blob.has_value()) << blob.error().reason;
    if (KeyProtection::protector_of(*blob) != Protector::SecretService)
        GTEST_SKIP() << "the Secret Service is not usable here";
    EXPECT_EQ(protection.unprotect(*blob).value(), secret_bytes());
}

}
}
