/*
 * Checks how a package manifest, together with its catalog entry, becomes the flat record kept for
 * an installed package. The tests go from a manifest with almost nothing in it, through odd types
 * and blank texts, to the two members that have no fallback. Folder, manifest, entry and install
 * time are passed straight in, so no files or store are needed.
 */
#include "cloud/package_manifest.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

// Missing texts fall back to fixed values or to the trimmed package id, as templateId and
// displayName do.
TEST(PackageManifest, MinimalManifestTakesEveryDefault)
{
    Json manifest = Json::parse(R"({"v":1,"packageId":" neon-glow ","version":" 1.2.0 ","extra":true})");
    Json entry { { "signed", "x" }, { "signature", "ab" } };
    auto record = parse_package_manifest("/data/cache/overlay-packages/neon-glow/1.2.0", manifest, entry, 1234);
    ASSERT_TRUE(record) << record.error().text();
    Json expected {
        { "packageId", "neon-glow" },
        { "version", "1.2.0" },
        { "kind", "overlay-theme" },
        { "packageType", "theme" },
        { "slot", nullptr },
        { "templateId", "neon-glow" },
        { "displayName", "neon-glow" },
        { "description", "" },
        { "entry", "index.html" },
        { "runtime", Json::object() },
        { "manifest", manifest },
        // The entry is its own envelope: no separate signature is recorded.
        { "signature", nullptr },
        { "signatureAlg", "ed25519" },
        { "cachePath", "/data/cache/overlay-packages/neon-glow/1.2.0" },
        { "assetBasePath", "/api/overlay-packages/assets/neon-glow/1.2.0/" },
        { "installedAt", 1234 },
    };
    // Comparing whole objects also catches a member added by mistake. The unknown "extra" stays
    // inside the copied manifest but does not become a member of the record.
    EXPECT_EQ(*record, expected);
    EXPECT_FALSE(record->contains("extra"));
}

// Text members must be non-blank strings to count: the number 7 and the three spaces both give way
// to the id "p". Members such as slot and runtime are copied whatever their type.
TEST(PackageManifest, ReadsTextsTrimmedAndCopiesOtherMembersAsTheyAre)
{
    Json manifest = Json::parse(R"({"v":1,"packageId":"p","version":"1","displayName":"   ","description":"  ",
        "templateId":7,"kind":" card ","entry":" pages/main.html ","slot":[1],"runtime":"odd"})");
    // This entry wraps its manifest, so the signature is read from the wrapper. signatureAlg wins
    // over signature_alg even though its value is a number.
    Json entry { { "manifest", Json { { "signature", "abcd" }, { "signatureAlg", 5 }, { "signature_alg", "x" } } } };
    auto record = parse_package_manifest("/x", manifest, entry, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["displayName"], "p");
    EXPECT_EQ((*record)["description"], "");
    EXPECT_EQ((*record)["templateId"], "p");
    EXPECT_EQ((*record)["kind"], "card");
    EXPECT_EQ((*record)["entry"], "pages/main.html");
    EXPECT_EQ((*record)["slot"], Json::array({ 1 }));
    EXPECT_EQ((*record)["runtime"], "odd");
    EXPECT_EQ((*record)["signature"], "abcd");
    EXPECT_EQ((*record)["signatureAlg"], 5);
}

// The second manifest has a valid id, so the check of the version is reached.
TEST(PackageManifest, RefusesBlankIdOrVersion)
{
    EXPECT_EQ(parse_package_manifest("/x", Json::parse(R"({"version":"1"})"), Json::object(), 0).error().text(),
        PACKAGE_ID_MISSING);
    EXPECT_EQ(parse_package_manifest("/x", Json::parse(R"({"packageId":"p","version":" "})"), Json::object(), 0)
                  .error()
                  .text(),
        PACKAGE_VERSION_MISSING);
}

}
}
