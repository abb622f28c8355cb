#include "song_requests/song_request_store.hpp"

#include "store/kv_store.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

namespace vanto::song_requests {

struct SongListMemory {
    // The stamp of the stored entry that `list` was read from or written as; nothing while the
    // memory says nothing about what is stored.
    std::optional<store::KvSealStamp> stamp;
    SongRequestStore list;
    // The compact JSON text of each item of `list`, in order; empty for an item not yet
    // written since it was read.
    std::vector<std::string> item_texts;
    // The last stored text, kept for its room: the next one is about as long.
    std::string text;
};

namespace {

using FieldNames = std::span<char const* const>;

constexpr std::array<char const*, 4> REQUESTER_FIELDS { "username", "displayName", "profileImageUrl", "requestedAt" };
constexpr std::array<char const*, 12> ITEM_FIELDS { "id", "title", "artist", "normalizedTitle", "requesters",
    "requestCount", "source", "status", "confidence", "originalComment", "createdAt", "updatedAt" };
constexpr std::array<char const*, 3> STORE_FIELDS { "seq", "items", "updatedAt" };

std::unexpected<AppError> refuse(char const* record, std::string_view fault)
{
    return fail(AppError::json(fmt::format("invalid {}: {}", record, fault)));
}

// The record's field values in declared order; an object gives nullptr for a missing key.
Result<std::vector<Json const*>> record_fields(Json const& value, FieldNames names, char const* record)
{
    std::vector<Json const*> fields;
    if (value.is_object()) {
        for (auto const* name : names) {
            auto found = value.find(name);
            fields.push_back(found == value.end() ? nullptr : &*found);
        }
        return fields;
    }
    if (value.is_array()) {
        if (value.size() != names.size())
            return refuse(record, fmt::format("expected {} elements, found {}", names.size(), value.size()));
        for (auto const& element : value)
            fields.push_back(&element);
        return fields;
    }
    return refuse(record, "not an object or an array");
}

Result<std::string> text_field(Json const* field, char const* name, char const* record)
{
    if (!field)
        return refuse(record, fmt::format("missing field {}", name));
    if (!field->is_string())
        return refuse(record, fmt::format("field {} is not a string", name));
    return field->get<std::string>();
}

Result<std::int64_t> integer_field(Json const* field, char const* name, char const* record)
{
    if (!field)
        return refuse(record, fmt::format("missing field {}", name));
    if (field->is_number_unsigned()) {
        auto value = field->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return refuse(record, fmt::format("field {} is out of range", name));
        return static_cast<std::int64_t>(value);
    }
    if (field->is_number_integer())
        return field->get<std::int64_t>();
    return refuse(record, fmt::format("field {} is not an integer", name));
}

Result<Json const*> array_field(Json const* field, char const* name, char const* record)
{
    if (!field)
        return refuse(record, fmt::format("missing field {}", name));
    if (!field->is_array())
        return refuse(record, fmt::format("field {} is not an array", name));
    return field;
}

SongRequestStore empty_store(std::int64_t now)
{
    SongRequestStore store;
    store.updatedAt = now;
    return store;
}

// A stored entry that opens but is not a list reads as the empty list that remembers it.
// The empty list standing in for an entry that does not open.
SongRequestStore unopened_list(SongRequestApp const& app, store::ByteString sealed, AppError const& error)
{
    auto empty = empty_store(app.now_ms());
    empty.unreadable = SongRequestStore::Unreadable { Json(), error.text(), std::move(sealed) };
    return empty;
}

SongRequestStore read_stored_list(SongRequestApp const& app, Json entry)
{
    auto store = song_request_store_from_json(entry);
    if (store)
        return std::move(*store);
    auto empty = empty_store(app.now_ms());
    empty.unreadable = SongRequestStore::Unreadable { std::move(entry), store.error().text(), std::nullopt };
    return empty;
}

// The text of each item: taken over from memory when the same item was written before (items
// are found by id, and taken only when equal in every field), else written now.
std::vector<std::string> take_item_texts(SongRequestStore const& store, SongListMemory& memory)
{
    std::unordered_map<std::string_view, std::size_t> known;
    for (std::size_t index = 0; index < memory.list.items.size(); ++index) {
        if (!memory.item_texts[index].empty())
            known.emplace(memory.list.items[index].id, index);
    }
    std::vector<std::string> texts;
    texts.reserve(store.items.size());
    for (auto const& item : store.items) {
        auto found = known.find(item.id);
        if (found != known.end() && memory.list.items[found->second] == item) {
            texts.push_back(std::move(memory.item_texts[found->second]));
            // A second item of the same id and value is written afresh.
            known.erase(found);
        } else {
            texts.push_back(to_compact_json(song_request_item_to_json(item)));
        }
    }
    return texts;
}

// to_compact_json of song_request_store_to_json: the keys in the writer's sorted order, the
// items as their own compact texts.
void write_stored_text(SongRequestStore const& store, std::vector<std::string> const& item_texts, std::string& text)
{
    std::size_t size = 48;
    for (auto const& item_text : item_texts)
        size += item_text.size() + 1;
    text.clear();
    text.reserve(size);
    text += R"({"items":[)";
    for (std::size_t index = 0; index < item_texts.size(); ++index) {
        if (index > 0)
            text += ',';
        text += item_texts[index];
    }
    text += fmt::format(R"(],"seq":{},"updatedAt":{}}})", store.seq, store.updatedAt);
}

SongListMemory& memory_of(SongList& locked)
{
    if (!locked.memory)
        locked.memory = std::make_shared<SongListMemory>();
    return *locked.memory;
}

Result<void> keep_unreadable_copy(SongRequestApp const& app, SongRequestStore& store, std::int64_t now)
{
    if (!store.unreadable)
        return {};
    // The list that replaces an unreadable entry starts empty; the old entry stays in the
    // store under its own key so that nothing a streamer collected is silently lost.
    auto copy_key = fmt::format("{}.unreadable-{}", SONG_REQUESTS_STATE_KEY, now);
    if (store.unreadable->sealed)
        TRY(store::kv_put_sealed(app.store, SONG_REQUESTS_NAMESPACE, copy_key, *store.unreadable->sealed));
    else
        TRY(store::kv_put(app.store, SONG_REQUESTS_NAMESPACE, copy_key, store.unreadable->entry));
    app.store.log_line(
        fmt::format("The stored song-request list could not be read ({}); kept it as {}/{} before replacing it.",
            store.unreadable->reason, SONG_REQUESTS_NAMESPACE, copy_key));
    store.unreadable.reset();
    return {};
}

}

bool is_open_status(std::string_view status)
{
    return status == "active" || status == "waiting" || status == "candidate";
}

Json song_request_requester_to_json(SongRequestRequester const& requester)
{
    return Json {
        { "username", requester.username },
        { "displayName", requester.displayName },
        { "profileImageUrl", requester.profileImageUrl },
        { "requestedAt", requester.requestedAt },
    };
}

Json song_request_item_to_json(SongRequestItem const& item)
{
    Json requesters = Json::array();
    for (auto const& requester : item.requesters)
        requesters.push_back(song_request_requester_to_json(requester));
    Json confidence = nullptr;
    if (item.confidence && std::isfinite(*item.confidence))
        confidence = *item.confidence;
    return Json {
        { "id", item.id },
        { "title", item.title },
        { "artist", item.artist },
        { "normalizedTitle", item.normalizedTitle },
        { "requesters", std::move(requesters) },
        { "requestCount", item.requestCount },
        { "source", item.source },
        { "status", item.status },
        { "confidence", std::move(confidence) },
        { "originalComment", item.originalComment },
        { "createdAt", item.createdAt },
        { "updatedAt", item.updatedAt },
    };
}

Json song_request_store_to_json(SongRequestStore const& store)
{
    Json items = Json::array();
    for (auto const& item : store.items)
        items.push_back(song_request_item_to_json(item));
    return Json { { "seq", store.seq }, { "items", std::move(items) }, { "updatedAt", store.updatedAt } };
}

Result<SongRequestRequester> song_request_requester_from_json(Json const& value)
{
    constexpr char const* RECORD = "song request requester";
    auto fields = TRY(record_fields(value, REQUESTER_FIELDS, RECORD));
    SongRequestRequester requester;
    requester.username = TRY(text_field(fields[0], "username", RECORD));
    requester.displayName = TRY(text_field(fields[1], "displayName", RECORD));
    if (fields[2])
        requester.profileImageUrl = TRY(text_field(fields[2], "profileImageUrl", RECORD));
    requester.requestedAt = TRY(integer_field(fields[3], "requestedAt", RECORD));
    return requester;
}

Result<SongRequestItem> song_request_item_from_json(Json const& value)
{
    constexpr char const* RECORD = "song request item";
    auto fields = TRY(record_fields(value, ITEM_FIELDS, RECORD));
    SongRequestItem item;
    item.id = TRY(text_field(fields[0], "id", RECORD));
    item.title = TRY(text_field(fields[1], "title", RECORD));
    item.artist = TRY(text_field(fields[2], "artist", RECORD));
    item.normalizedTitle = TRY(text_field(fields[3], "normalizedTitle", RECORD));
    auto const* requesters = TRY(array_field(fields[4], "requesters", RECORD));
    for (auto const& requester : *requesters)
        item.requesters.push_back(TRY(song_request_requester_from_json(requester)));
    item.requestCount = TRY(integer_field(fields[5], "requestCount", RECORD));
    item.source = TRY(text_field(fields[6], "source", RECORD));
    item.status = TRY(text_field(fields[7], "status", RECORD));
    if (fields[8] && !fields[8]->is_null()) {
        if (!fields[8]->is_number())
            return refuse(RECORD, "field confidence is not a number");
        item.confidence = fields[8]->get<double>();
    }
    item.originalComment = TRY(text_field(fields[9], "originalComment", RECORD));
    item.createdAt = TRY(integer_field(fields[10], "createdAt", RECORD));
    item.updatedAt = TRY(integer_field(fields[11], "updatedAt", RECORD));
    return item;
}

Result<SongRequestStore> song_request_store_from_json(Json const& value)
{
    constexpr char const* RECORD = "song request list";
    auto fields = TRY(record_fields(value, STORE_FIELDS, RECORD));
    SongRequestStore store;
    store.seq = TRY(integer_field(fields[0], "seq", RECORD));
    auto const* items = TRY(array_field(fields[1], "items", RECORD));
    for (auto const& item : *items)
        store.items.push_back(TRY(song_request_item_from_json(item)));
    store.updatedAt = TRY(integer_field(fields[2], "updatedAt", RECORD));
    return store;
}

Result<SongRequestStore> load_song_requests(SongRequestApp const& app)
{
    auto sealed = TRY(store::kv_get_sealed(app.read_store(), SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY));
    if (!sealed)
        return empty_store(app.now_ms());
    auto entry = store::decrypt_payload(app.store.cipher, *sealed);
    if (!entry)
        return unopened_list(app, std::move(*sealed), entry.error());
    return read_stored_list(app, std::move(*entry));
}

Result<SongRequestStore> load_song_requests(SongRequestApp const& app, SongList& locked)
{
    auto& memory = memory_of(locked);
    if (memory.stamp) {
        auto stamp = TRY(store::kv_seal_stamp(app.store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY));
        if (stamp == memory.stamp)
            return memory.list;
        memory.stamp.reset();
    }
    // The stamp is taken from the bytes read, so that a write in between cannot pair it with
    // another list.
    auto sealed = TRY(store::kv_get_sealed(app.store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY));
    if (!sealed)
        return empty_store(app.now_ms());
    auto entry = store::decrypt_payload(app.store.cipher, *sealed);
    if (!entry)
        return unopened_list(app, std::move(*sealed), entry.error());
    auto store = read_stored_list(app, std::move(*entry));
    if (!store.unreadable) {
        memory.list = store;
        memory.item_texts.assign(store.items.size(), std::string());
        memory.stamp = store::seal_stamp_of(*sealed);
    }
    return store;
}

Result<void> save_song_requests(SongRequestApp const& app, SongList& locked, SongRequestStore& store)
{
    auto now = app.now_ms();
    TRY(keep_unreadable_copy(app, store, now));
    store.updatedAt = now;
    auto& memory = memory_of(locked);
    // Whatever happens to the write, the memory no longer says what is stored.
    memory.stamp.reset();
    auto texts = take_item_texts(store, memory);
    write_stored_text(store, texts, memory.text);
    auto stamp = TRY(store::kv_put_json_text(app.store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_STATE_KEY, memory.text));
    memory.list = store;
    memory.item_texts = std::move(texts);
    memory.stamp = stamp;
    return {};
}

Result<Json> song_requests_json(SongRequestApp const& app)
{
    auto store = TRY(load_song_requests(app));
    return song_request_store_to_json(store);
}

Result<Json> reset_song_requests(SongRequestApp const& app)
{
    auto list = TRY(app.song_list.lock());
    SongRequestStore empty = empty_store(app.now_ms());
    // A reset must work even when the stored list cannot be opened; the read is only there
    // to keep a copy of an entry that opens but is not a list.
    if (auto previous = load_song_requests(app, *list))
        empty.unreadable = std::move(previous->unreadable);
    TRY(save_song_requests(app, *list, empty));
    return song_request_store_to_json(empty);
}

}
