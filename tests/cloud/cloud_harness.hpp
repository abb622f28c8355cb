/*
 * Builds signed overlay packages and connects a temporary store to a fake HTTP cloud, so that
 * tests can drive cloud code from request to stored result. A file list becomes an archive and a
 * manifest; publishing signs the manifests and files the catalogue and archives as replies under
 * their request targets. The fake cloud answers from that same map, under the mutex the setters
 * take, so replies may change while it runs. A context carries the address, store and public key
 * to the code under test, and picks up the theme callback as it is when the context is made.
 */
#pragma once

#include "cloud/cloud_context.hpp"
#include "cloud/detail/files.hpp"
#include "cloud/package_fixture.hpp"
#include "cloud/package_sync.hpp"
#include "fakes/fake_services.hpp"
#include "store/kv_store.hpp"
#include "store/store_fixture.hpp"

#include <map>
#include <mutex>

namespace vanto::cloud::testing {

struct PackageBuild {
    Json manifest;
    std::string zip;
};

// A package archive made by python's zipfile and its manifest listing every file with its
// digest; `archive_digest` puts the archive's SHA-256 into the signed manifest.
inline PackageBuild build_package(std::string const& id, std::string const& version,
    std::vector<std::pair<std::string, std::string>> const& files, bool archive_digest = true)
{
    std::vector<ZipMember> members;
    Json listed = Json::array();
    // Each digest covers the file's own bytes, not their compressed form, and the manifest keeps
    // the caller's order.
    for (auto const& [path, bytes] : files) {
        members.push_back({ path, bytes });
        listed.push_back(Json { { "path", path }, { "sha256", sha256_of(bytes) } });
    }
    PackageBuild build;
    build.zip = make_zip(members);
    build.manifest = Json { { "v", 1 }, { "packageId", id }, { "version", version },
        { "runtime", Json { { "apiVersion", "overlay-runtime-v1" } } }, { "files", listed } };
    // The archive has to be finished before this point, because its digest goes into the manifest.
    // Signing happens later, in publish, so a test can still alter the manifest and get a valid
    // signature over the altered text.
    if (archive_digest)
        build.manifest["integrity"] = Json { { "zipSha256", sha256_of(build.zip) } };
    return build;
}

// The store in a temporary folder, a per-run signing key and a fake cloud whose replies
// tests set by request target.
class CloudHarness {
    // Declared first: the fake cloud's threads use them until it has stopped.
    std::mutex m_mutex;
    std::map<std::string, fakes::FakeCloudReply> m_replies;
    std::shared_ptr<std::mutex> m_sync_lock = std::make_shared<std::mutex>();

public:
    explicit CloudHarness(fakes::UseTls tls = fakes::UseTls::No)
        : cloud(
            tls, tls == fakes::UseTls::Yes ? &certificates() : nullptr, [this](fakes::FakeHttpRequest const& request) {
                std::lock_guard lock(m_mutex);
                auto found = m_replies.find(request.target);
                // A target nobody set gets a 404, so a forgotten reply shows up as an HTTP failure
                // and not as a refused connection.
                if (found == m_replies.end())
                    return fakes::FakeCloudReply { .response
                        = { .status = 404, .reason = "Not Found", .headers = {}, .body = "" } };
                return found->second;
            })
    {
        if (tls == fakes::UseTls::Yes)
            ::setenv("VANTO_EXTRA_CA_FILE", certificates().ca_file().c_str(), 1);
    }

    static fakes::TestCertificates const& certificates()
    {
        static fakes::TestCertificates const made;
        return made;
    }

    CloudContext context()
    {
        CloudContext made { .store = store.ref(),
            .reads = store.ref(),
            .data_dir = data_dir(),
            .settings = {},
            .apply_remote_themes = {},
            .load_app_state = {},
            .get_overlay_config = {},
            .latest_join_seq = {},
            .package_sync_lock = m_sync_lock };
        made.settings.base_url = cloud.base_url();
        made.settings.package_public_key = key().public_hex();
        made.apply_remote_themes = apply_remote_themes;
        return made;
    }

    // One key pair serves the whole process, since making one runs openssl twice; entries signed
    // through different harnesses verify with the same public key.
    static SigningKey const& key()
    {
        static SigningKey const made;
        return made;
    }

    std::filesystem::path data_dir() const { return store.dir.path() / "data"; }

    void reply(std::string const& target, fakes::FakeCloudReply reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies[target] = std::move(reply);
    }

    // The reason phrase is "X" whatever the status, so a readable reason in a message under test
    // cannot have come from the reply.
    void reply_body(std::string const& target, std::string body, int status = 200)
    {
        reply(target,
            fakes::FakeCloudReply {
                .response = { .status = status, .reason = "X", .headers = {}, .body = std::move(body) } });
    }

    // Serves a catalogue of signed entries; each package's archive at /files/<id>-<version>.zip.
    void publish(std::vector<PackageBuild> const& packages, std::string const& catalog_version = "c1")
    {
        Json entries = Json::array();
        for (auto const& package : packages) {
            auto path = "/files/" + package.manifest["packageId"].get<std::string>() + "-"
                + package.manifest["version"].get<std::string>() + ".zip";
            // The download address is only a path, such as /files/neon-glow-1.2.0.zip, so the
            // client must resolve it against the base address. Archives are filed before the
            // catalogue that names them.
            entries.push_back(key().signed_entry(package.manifest, path));
            reply_body(path, package.zip);
        }
        publish_entries(entries, catalog_version);
    }

    void publish_entries(Json const& entries, std::string const& catalog_version = "c1")
    {
        reply_body(
            PACKAGE_CATALOG_PATH, Json { { "catalogVersion", catalog_version }, { "packages", entries } }.dump());
    }

    Json stored_catalog()
    {
        // A failed read and an absent key both come back as a null value.
        auto stored = store::kv_get(store.ref(), PACKAGES_NAMESPACE, CATALOG_KEY);
        return stored && *stored ? **stored : Json();
    }

    std::filesystem::path install_dir(std::string const& id, std::string const& version) const
    {
        return data_dir() / "cache" / "overlay-packages" / id / version;
    }

    store::testing::StoreHarness store;
    fakes::FakeCloud cloud;
    std::function<Result<std::size_t>(std::set<std::string> const&)> apply_remote_themes;
};

}
