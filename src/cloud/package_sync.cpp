/*
 * Keeps the installed overlay packages in step with the cloud catalogue and answers look-ups from
 * the list it stores. A sync takes the lock, reads the cached list and stops early when no check
 * is due or the settings are incomplete. Otherwise it fetches the catalogue, settles each entry by
 * reusing or installing its package, carries over or removes the earlier records, and stores the
 * new list in one write. One failing entry is counted and passed over, whereas a requested stop
 * ends the run with the stored list unchanged. Page requests see that stored list, not the
 * separate "installed:" records.
 */
#include "cloud/package_sync.hpp"

#include "cloud/detail/files.hpp"
#include "cloud/detail/json_limits.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/package_install.hpp"
#include "cloud/package_manifest.hpp"
#include "cloud/package_signature.hpp"
#include "common/process_stop.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "store/kv_store.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace vanto::cloud {

namespace {

struct CacheView {
    std::int64_t last_checked_at = 0;
    std::string catalog_version;
    Json packages = Json::array();
};

// Missing or mistyped members take defaults, so a damaged cache reads as never checked and empty
// instead of failing the caller.
CacheView read_cache(Json const& cache)
{
    return CacheView {
        .last_checked_at = integer_member_if_written_integer(cache, "lastCheckedAt").value_or(0),
        .catalog_version = string_member_or(cache, "catalogVersion", ""),
        .packages = array_member_or_empty(cache, "packages"),
    };
}

// The computed digest is compared as plain text, so " AB12 " and "ab12" must come out alike; only
// ASCII letters are changed, whatever the locale.
std::string lower_ascii_trimmed(std::string_view text)
{
    std::string digest(trim_white_space(text));
    for (auto& c : digest) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return digest;
}

struct ExpectedDigest {
    std::string hex;
    // Only a digest inside the signed manifest vouches for files the list does not name.
    InstallFiles files = InstallFiles::All;
};

// The signed digest comes first and covers the whole archive. The entry's checksum lies outside
// the signature, so with it only files listed in the signed manifest are unpacked. A blank
// zipSha256 still wins over the checksum and gives an empty digest, which process_entry refuses.
ExpectedDigest expected_digest(Json const& payload, Json const& entry)
{
    if (auto const* integrity = find_member(payload, "integrity")) {
        if (auto digest = string_member_if_string(*integrity, "zipSha256"))
            return { lower_ascii_trimmed(*digest), InstallFiles::All };
    }
    if (auto checksum = string_member_trimmed_if_not_blank(entry, "checksum"))
        return { lower_ascii_trimmed(*checksum), InstallFiles::ListedOnly };
    return {};
}

// now − last > interval − 1, without overflowing on a stored value far in the past.
bool check_due(std::int64_t now, std::int64_t last)
{
    std::int64_t elapsed = 0;
    // An overflow means the two times lie on opposite sides of zero. A stored time below zero is
    // then far in the past and a check is due; otherwise it is far in the future and none is.
    if (__builtin_sub_overflow(now, last, &elapsed))
        return last < 0;
    // An elapsed time of exactly the interval is due, one millisecond less is not, and a last
    // check later than now gives a negative value and waits.
    return elapsed > PACKAGE_SYNC_INTERVAL_MS - 1;
}

bool folder_present(fs::path const& folder)
{
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder does not count as one; an error
    // also reads as absent.
    return fs::is_directory(fs::symlink_status(folder, error));
}

// Settles one catalogue entry and answers its installed record. The signature is checked before
// anything else is read, and id and version come from the signed payload. The download address
// comes from the unsigned part of the entry, which is why the archive must match a digest before
// it is unpacked. An Incompatible failure is counted by the caller as skipped, other failures as
// errors, except that a stop ends the whole sync.
Result<Json> process_entry(CloudContext const& context, HttpClient const& client, Json const& entry)
{
    auto payload = TRY(verify_package_signature(entry, context.settings.package_public_key));
    if (!runtime_api_compatible(payload))
        return fail_message(RUNTIME_INCOMPATIBLE, AppError::Reason::Incompatible);
    auto package_id = string_member_trimmed_if_not_blank(payload, "packageId");
    if (!package_id)
        return fail_message(PACKAGE_ID_MISSING);
    auto version = string_member_trimmed_if_not_blank(payload, "version");
    if (!version)
        return fail_message(PACKAGE_VERSION_MISSING);
    auto url = string_member_trimmed_if_not_blank(entry, "downloadUrl");
    if (!url)
        url = string_member_trimmed_if_not_blank(entry, "download_url");
    if (!url)
        return fail_message(DOWNLOAD_URL_MISSING);
    auto digest = expected_digest(payload, entry);
    // Refused before the download, since without a digest the archive could not be checked.
    if (digest.hex.empty())
        return fail_message(ZIP_DIGEST_MISSING);

    // Looks in the list stored by the previous sync. A match with its folder present is returned
    // as it is, without a download, so changed content reaches the disk only under a new version.
    auto installed = TRY(find_installed_package(context.store, *package_id, *version));
    if (installed) {
        // A record whose folder has gone would list a package that cannot be served.
        auto folder = package_install_dir(context.data_dir, *package_id, *version);
        if (folder && folder_present(*folder))
            return std::move(*installed);
    }

    auto response
        = TRY(get_from_cloud(context.store, client, resolve_cloud_url(context.settings, *url), "Package download"));
    if (response.status < 200 || response.status > 299)
        return fail_message(status_failure(DOWNLOAD_FAILED_PREFIX, response.status));
    // Compared over the whole body before the installer sees it, so an archive that was cut short
    // or replaced writes nothing.
    if (detail::sha256_hex(response.body) != digest.hex)
        return fail_message(ZIP_DIGEST_MISMATCH);
    auto install_dir = TRY(install_package_archive(
        context.data_dir, *package_id, *version, response.body, payload, context.store.clock, digest.files));
    // Built after the install because the record keeps the folder that the installer answers.
    auto record = TRY(parse_package_manifest(install_dir, payload, entry, context.store.clock.unix_ms()));
    TRY(store::kv_put(context.store, PACKAGES_NAMESPACE, format_installed_line(*package_id, *version), record));
    return record;
}

void remove_installed(CloudContext const& context, std::string const& id, std::string const& version)
{
    // The folder goes even when the record stays: a record without its folder is reinstalled
    // at the next sync instead of being served.
    context.store.log_if_failed(store::kv_delete(context.store, PACKAGES_NAMESPACE, format_installed_line(id, version)),
        "removing the installed package record");
    // The record may lack a version, and without one there is no version folder to name.
    if (version.empty())
        return;
    auto folder = package_install_dir(context.data_dir, id, version);
    // An id or version that is not canonical gives no path, so remove_all never runs on a path
    // made from such text.
    if (!folder)
        return;
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    // The parent folder is shared by the other versions of the same package, so it goes only when
    // nothing is left in it.
    remove_empty_package_folder(folder->parent_path());
}

bool lists_same_package(std::vector<Json> const& records, std::string const& id, std::string const& version)
{
    for (auto const& record : records) {
        // A record without the member compares as unequal even to an empty id or version, because
        // an empty optional never equals a string.
        if (string_member_if_string(record, "packageId") == id && string_member_if_string(record, "version") == version)
            return true;
    }
    return false;
}

OrderedJson sync_result(bool checked, bool changed, std::string_view source, std::string const& catalog_version,
    std::int64_t last_checked_at, std::int64_t next_check_after, std::size_t package_count, std::size_t installed_count,
    std::size_t skipped_count, std::size_t error_count)
{
    // Ordered JSON keeps the order of insertion, so the order of these assignments is the order of
    // the members in the answer.
    OrderedJson result = OrderedJson::object();
    result["checked"] = checked;
    result["changed"] = changed;
    result["source"] = source;
    result["catalog_version"] = catalog_version;
    result["last_checked_at"] = last_checked_at;
    result["next_check_after"] = next_check_after;
    result["package_count"] = package_count;
    result["installed_count"] = installed_count;
    result["skipped_count"] = skipped_count;
    result["error_count"] = error_count;
    return result;
}

}

// For "neon" and "1.2.0" the key is "installed:neon:1.2.0". Installing and removing both build it
// here, so a change of format would leave earlier records behind.
std::string format_installed_line(std::string_view package_id, std::string_view version)
{
    return "installed:" + std::string(package_id) + ":" + std::string(version);
}

Result<Json> load_package_catalog(store::StoreRef store)
{
    auto stored = TRY(store::kv_get(store, PACKAGES_NAMESPACE, CATALOG_KEY));
    if (stored)
        return std::move(*stored);
    // Before the first sync the answer has the same members as a stored catalogue, with a last
    // check of 0.
    return Json {
        { "lastCheckedAt", 0 },
        { "catalogVersion", "" },
        { "runtimeApiVersion", RUNTIME_API_VERSION },
        { "packages", Json::array() },
    };
}

// Id and version must match exactly, without trimming. With no version given the first record of
// that id wins, so the order in which the sync stores records decides which version is shown.
Result<std::optional<Json>> find_installed_package(
    store::StoreRef store, std::string_view package_id, std::optional<std::string_view> version)
{
    auto cache = read_cache(TRY(load_package_catalog(store)));
    for (auto& record : cache.packages) {
        auto const* id = find_member(record, "packageId");
        if (!id || !id->is_string() || id->get_ref<std::string const&>() != package_id)
            continue;
        if (version) {
            auto const* record_version = find_member(record, "version");
            if (!record_version || !record_version->is_string()
                || record_version->get_ref<std::string const&>() != *version)
                continue;
        }
        return std::optional<Json>(std::move(record));
    }
    return std::optional<Json>();
}

Result<OrderedJson> get_overlay_package_catalog_body(store::StoreRef store)
{
    auto cache = read_cache(TRY(load_package_catalog(store)));
    OrderedJson snapshot = OrderedJson::object();
    snapshot["last_checked_at"] = cache.last_checked_at;
    snapshot["catalog_version"] = cache.catalog_version;
    snapshot["runtime_api_version"] = RUNTIME_API_VERSION;
    // The list passes through text because the two JSON types differ; members inside a package
    // keep the order in which the dump wrote them.
    snapshot["packages"] = OrderedJson::parse(cache.packages.dump());
    return snapshot;
}

Result<OrderedJson> sync_overlay_packages_body(CloudContext const& context, bool force)
{
    // A second run waits for the first, then reads the cache that one stored.
    std::lock_guard sync_lock(*context.package_sync_lock);
    // Runs queued behind a long one give up once the program is ending, instead of each
    // taking its turn at the cloud.
    if (process_stop_requested())
        return fail_message(std::string(APPLICATION_ENDING_TEXT), AppError::Reason::Stopped);
    // Read after the lock is held, so a run that waited uses the time at which it really starts,
    // and its throttle check sees what the run before it stored.
    auto now = context.store.clock.unix_ms();
    auto old = read_cache(TRY(load_package_catalog(context.store)));
    auto old_count = old.packages.size();

    // The next check counts from the stored time, which may be any integer, so the sum saturates
    // instead of overflowing. The two early answers below store no check time either, so they do
    // not delay a later run.
    if (!force && !check_due(now, old.last_checked_at))
        return sync_result(false, false, "cache-throttled", old.catalog_version, old.last_checked_at,
            saturating_add(old.last_checked_at, PACKAGE_SYNC_INTERVAL_MS), old_count, old_count, 0, 0);
    if (trim_white_space(context.settings.package_public_key).empty())
        return sync_result(false, false, "no-package-pubkey", old.catalog_version, old.last_checked_at,
            saturating_add(now, PACKAGE_SYNC_INTERVAL_MS), old_count, 0, 0, 0);
    // The installed packages stay listed and served: they were verified when they came.
    if (!cloud_configured(context.settings))
        return sync_result(false, false, CLOUD_NOT_CONFIGURED, old.catalog_version, old.last_checked_at,
            saturating_add(now, PACKAGE_SYNC_INTERVAL_MS), old_count, old_count, 0, 0);

    // A failure from here to the parsed catalogue leaves the cached list and its check time
    // untouched, so the next unforced run is not throttled by it.
    auto client = TRY(build_cloud_http_client());
    auto response = TRY(
        get_from_cloud(context.store, client, cloud_url(context.settings, PACKAGE_CATALOG_PATH), "Package catalog"));
    if (response.status < 200 || response.status > 299)
        return fail_message(status_failure(CATALOG_FAILED_PREFIX, response.status));
    auto catalog = parse_json(response.body, detail::CLOUD_JSON_LIMITS);
    if (!catalog)
        return fail(catalog.error());

    auto entries = array_member_or_empty(*catalog, "packages");
    auto new_version = string_member_or(*catalog, "catalogVersion", "");
    // Holds the keys of entries that fail below as well: they tell what the cloud still offers, so
    // a failed download does not remove the copy already installed.
    std::set<std::string> remote_keys;
    for (auto const& entry : entries) {
        if (auto key = entry_package_id_version(entry))
            remote_keys.insert(std::move(*key));
    }

    std::vector<Json> records;
    std::set<std::string> settled_keys;
    std::size_t skipped_count = 0;
    std::size_t error_count = 0;
    for (auto const& entry : entries) {
        auto record = process_entry(context, client, entry);
        // A stop leaves the stored catalogue as it was: a half-done pass is not written.
        if (!record && record.error().is(AppError::Reason::Stopped))
            return fail(record.error());
        // Failures other than a stop are only counted, so one bad package cannot keep the others
        // from being installed.
        if (!record) {
            bool incompatible = record.error().is(AppError::Reason::Incompatible);
            ++(incompatible ? skipped_count : error_count);
            continue;
        }
        if (auto key = package_key(*record))
            settled_keys.insert(std::move(*key));
        records.push_back(std::move(*record));
    }

    // Say the cache holds A@1 and B@1, and the catalogue names A@1, which fails, and A@2, which
    // installs. Then A@1 is carried over beside A@2, and B@1 is removed.
    for (auto& old_record : old.packages) {
        auto id = string_member_or(old_record, "packageId", "");
        auto version = string_member_or(old_record, "version", "");
        auto key = package_key(old_record);
        if (key && remote_keys.contains(*key)) {
            // A settled key already has its new record in the list. Carried-over records are not
            // added to settled_keys, so the second test is what stops a package listed twice in
            // the old cache from being kept twice.
            if (!settled_keys.contains(*key) && !lists_same_package(records, id, version))
                records.push_back(std::move(old_record));
            continue;
        }
        // Reached by packages the catalogue no longer names and by records without a usable id and
        // version.
        remove_installed(context, id, version);
    }

    Json packages = Json::array();
    for (auto& record : records)
        packages.push_back(std::move(record));
    auto new_count = packages.size();
    // The count and the keys are taken before the list is moved into the stored record, after
    // which it can no longer be read.
    std::set<std::string> installed_keys;
    for (auto const& record : packages) {
        if (auto key = package_key(record))
            installed_keys.insert(std::move(*key));
    }
    // The check time is stored even when some entries failed, so those are tried again after the
    // interval or by a forced run.
    TRY(store::kv_put(context.store, PACKAGES_NAMESPACE, CATALOG_KEY,
        Json {
            { "lastCheckedAt", now },
            { "catalogVersion", new_version },
            { "runtimeApiVersion", RUNTIME_API_VERSION },
            { "packages", std::move(packages) },
        }));

    std::size_t themes_changed = 0;
    // The callback is optional and runs only once the new list is stored. When it gives no count,
    // the themes count as unchanged and the sync still succeeds.
    if (context.apply_remote_themes) {
        if (auto changed = context.apply_remote_themes(installed_keys))
            themes_changed = *changed;
    }
    // Judged by catalogue version, number of packages and themes; the records themselves are not
    // compared.
    bool changed = new_version != old.catalog_version || new_count != old_count || themes_changed > 0;
    return sync_result(true, changed, "remote", new_version, now, now + PACKAGE_SYNC_INTERVAL_MS, new_count, new_count,
        skipped_count, error_count);
}

}
