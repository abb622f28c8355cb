/*
 * Keeps a secret under an id in the user's keyring through libsecret and reads it back. Storing
 * and looking up both begin with connect() and describe the entry by the same schema and "wrap-id"
 * attribute, which is how a later lookup finds what was stored. Failures come back as a
 * ProtectionFailure: "corrupt" when a search works but finds no entry, "unavailable" for the rest.
 * The calls are libsecret's synchronous ones, so they block the calling thread.
 */
#include "platform/key_protection.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <libsecret/secret.h>

namespace vanto::platform {

namespace {

// The schema is static because callers keep using the pointer after this returns. With
// SECRET_SCHEMA_NONE the schema name takes part in matching, so a changed name would no longer
// find entries stored before. The attribute with a null name ends the list.
SecretSchema const* wrap_key_schema()
{
    static SecretSchema const schema = {
        "com.vanto.stream-overlay.LocalKeyWrap",
        SECRET_SCHEMA_NONE,
        {
            { "wrap-id", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Like the deleters below, this needs no null check: unique_ptr does not call its deleter for a
// null pointer.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Frees the list's nodes and drops the reference it holds on each item.
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// Accepts null, since a libsecret call can give no result without setting an error.
std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// Looks for signs of a session bus without connecting to it. With no address set and
// XDG_RUNTIME_DIR=/run/user/1000, it looks for /run/user/1000/bus.
bool session_bus_present()
{
    auto const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    auto const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir)
        return false;
    // The overload with an error code does not throw on a failed check; it returns false, which
    // counts as no bus.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", error);
}

// The trailing null ends the variadic list of names and values.
std::unique_ptr<GHashTable, HashTableUnref> attributes_for(std::string const& id)
{
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(wrap_key_schema(), "wrap-id", id.c_str(), nullptr));
}

class LibsecretBackend final : public SecretServiceBackend {
public:
    ProtectionResult<void> store_secret(std::string_view id, std::span<std::uint8_t const> secret) override
    {
        auto service = connect();
        if (!service)
            return std::unexpected(service.error());
        GError* raw_error = nullptr;
        // An unassigned default alias gives null without an error, so both are tested below.
        std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
            service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error || !collection)
            return std::unexpected(ProtectionFailure::unavailable(fmt::format(
                "The Secret Service has no default keyring ({}).", error ? error_text(error.get()) : "none set up")));
        // Checked before the secret is copied into a SecretValue, so that the user is told to
        // unlock the keyring.
        if (secret_collection_get_locked(collection.get()))
            return std::unexpected(
                ProtectionFailure::unavailable("The Secret Service keyring is locked; unlock it and start again."));

        auto id_text = std::string(id);
        auto attributes = attributes_for(id_text);
        // The size is passed explicitly because the secret is binary: a zero byte in it must not
        // end it. The value holds its own copy of the bytes.
        std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(reinterpret_cast<gchar const*>(secret.data()),
            static_cast<gssize>(secret.size()), "application/octet-stream"));
        // GLib expects the error pointer to be null when a call begins.
        raw_error = nullptr;
        // An entry with the same attributes in the keyring is replaced, so storing again under one
        // id does not pile up entries.
        auto stored = secret_service_store_sync(service->get(), wrap_key_schema(), attributes.get(),
            SECRET_COLLECTION_DEFAULT, "VANTO Vovodu Zozurez local key", value.get(), nullptr, &raw_error);
        error.reset(raw_error);
        if (!stored || error)
            return std::unexpected(ProtectionFailure::unavailable(
                fmt::format("The Secret Service did not store the key ({}).", error_text(error.get()))));
        return {};
    }

    // Searches by attributes rather than in the default keyring alone. Without SECRET_SEARCH_ALL
    // the result holds at most one item, so the first is the answer.
    ProtectionResult<ByteString> lookup_secret(std::string_view id) override
    {
        auto service = connect();
        if (!service)
            return std::unexpected(service.error());
        auto id_text = std::string(id);
        auto attributes = attributes_for(id_text);
        GError* raw_error = nullptr;
        // No SECRET_SEARCH_UNLOCK: a locked keyring must be reported, not answered with a
        // prompt that nobody may see.
        std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
            service->get(), wrap_key_schema(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw_error));
        // The error is tested before the empty list: a failed search also gives null, and must not
        // be reported as a lost key.
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error)
            return std::unexpected(ProtectionFailure::unavailable(
                fmt::format("The Secret Service could not be searched ({}).", error_text(error.get()))));
        if (!items)
            return std::unexpected(ProtectionFailure::corrupt("The keyring entry of the local key no longer exists."));
        auto* item = static_cast<SecretItem*>(items->data);
        // A locked item has no secret loaded; testing this first gives the user the text about
        // unlocking instead of the vaguer one below.
        if (secret_item_get_locked(item))
            return std::unexpected(
                ProtectionFailure::unavailable("The Secret Service keyring is locked; unlock it and start again."));
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value)
            return std::unexpected(ProtectionFailure::unavailable("The Secret Service did not hand out the key."));
        gsize length = 0;
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(secret_value_get(value.get(), &length));
        // The bytes belong to `value`, which is released on return, so the caller gets a copy.
        return ByteString(bytes, bytes + length);
    }

private:
    // Gives the caller its own reference to the service proxy, with the collections loaded so that
    // the default keyring can be resolved.
    ProtectionResult<std::unique_ptr<SecretService, GObjectUnref>> connect()
    {
        GError* raw_error = nullptr;
        std::unique_ptr<SecretService, GObjectUnref> service(
            secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &raw_error));
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error || !service)
            return std::unexpected(ProtectionFailure::unavailable(
                fmt::format("The Secret Service cannot be reached ({}).", error_text(error.get()))));
        return service;
    }
};

}

// Null means that no session bus was found, so callers must test for it. A backend does not prove
// that a keyring service answers; that shows in its first operation.
std::shared_ptr<SecretServiceBackend> libsecret_backend()
{
    if (!session_bus_present())
        return nullptr;
    return std::make_shared<LibsecretBackend>();
}

}
