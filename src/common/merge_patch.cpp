#include "common/merge_patch.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vanto {

namespace {

// Where the patch is applied, for the records it drops: the list of dropped records, or null when
// the caller asked for none (then no pointer is built), and the JSON pointer of the value at hand.
struct Place {
    std::vector<DroppedRecord>* dropped;
    std::string pointer;

    Place member(std::string_view key) const
    {
        if (!dropped)
            return { nullptr, {} };
        std::string child = pointer;
        child += '/';
        // RFC 6901: "~" and "/" in a member's name are written "~0" and "~1".
        for (char character : key) {
            if (character == '~')
                child += "~0";
            else if (character == '/')
                child += "~1";
            else
                child += character;
        }
        return { dropped, std::move(child) };
    }

    Place element(std::size_t index) const
    {
        if (!dropped)
            return { nullptr, {} };
        return member(std::to_string(index));
    }

    void drop(std::string const& id) const
    {
        if (dropped)
            dropped->push_back({ pointer, id });
    }
};

Json apply_patch(Json target, Json const& patch, Place const& place);

// A patch of a list of records: the patches by id, and the ids added in the page's order, or
// null for an older page's patch, which named none.
struct RecordsPatch {
    Json const& records;
    Json const* added;
};

std::optional<RecordsPatch> records_patch(Json const& patch)
{
    if (!patch.is_object())
        return std::nullopt;
    auto records = patch.find(BY_ID_MEMBER);
    if (records == patch.end() || !records->is_object())
        return std::nullopt;
    if (patch.size() == 1)
        return RecordsPatch { *records, nullptr };
    auto added = patch.find(ADDED_MEMBER);
    if (patch.size() != 2 || added == patch.end() || !added->is_array())
        return std::nullopt;
    return RecordsPatch { *records, &*added };
}

// The text id of an element of a list of records, or null for an element without one.
std::string const* record_id(Json const& element)
{
    if (!element.is_object())
        return nullptr;
    auto found = element.find("id");
    if (found == element.end() || !found->is_string())
        return nullptr;
    return &found->get_ref<std::string const&>();
}

// Where the first record with each id the patch names stands in the list. A page may send tens
// of thousands of records in one patch: each is found through this index, made in one walk of
// the list, never by a walk of its own. The keys view the ids of the patch, which outlives it.
using RecordPlaces = std::unordered_map<std::string_view, std::size_t>;

RecordPlaces record_places(Json const& list, Json const& records)
{
    RecordPlaces places;
    places.reserve(std::min(list.size(), records.size()));
    for (std::size_t index = 0; index < list.size(); ++index) {
        auto const* id = record_id(list[index]);
        if (!id)
            continue;
        auto named = records.find(*id);
        if (named != records.end())
            places.try_emplace(named.key(), index);
    }
    return places;
}

// The ids "$added" names, viewed in the patch.
std::unordered_set<std::string_view> added_ids(RecordsPatch const& patch)
{
    std::unordered_set<std::string_view> ids;
    if (!patch.added)
        return ids;
    ids.reserve(patch.added->size());
    for (auto const& id : *patch.added) {
        if (id.is_string())
            ids.insert(id.get_ref<std::string const&>());
    }
    return ids;
}

// The patch of an id "$added" names, or null when it names none or one the page removed.
Json const* added_record(RecordsPatch const& patch, Json const& id)
{
    if (!id.is_string())
        return nullptr;
    auto found = patch.records.find(id.get_ref<std::string const&>());
    if (found == patch.records.end() || found->is_null())
        return nullptr;
    return &*found;
}

// A record patched: its "id" stays the one it is found by, whatever the patch says of it, so
// that a later patch of that id finds it again.
Json patched_record(Json record, Json const& patch, std::string const& id, Place const& place)
{
    auto patched = apply_patch(std::move(record), patch, place);
    if (!patched.is_object())
        patched = Json::object();
    patched["id"] = id;
    return patched;
}

// Appends a record to the list, patched where it will stand, and notes where it stands.
void append_record(Json& list, RecordPlaces& places, Json const& patch, std::string const& id, Place const& place)
{
    auto index = list.size();
    list.push_back(patched_record(Json::object(), patch, id, place.element(index)));
    places.try_emplace(id, index);
}

// Removes the first record of each id the patch removes, in one pass over the list; the records
// it keeps keep their order.
void remove_records(Json& list, RecordsPatch const& patch)
{
    auto const places = record_places(list, patch.records);
    std::vector<std::size_t> removed;
    for (auto const& [id, record_patch] : patch.records.items()) {
        if (!record_patch.is_null())
            continue;
        if (auto found = places.find(id); found != places.end())
            removed.push_back(found->second);
    }
    if (removed.empty())
        return;
    std::ranges::sort(removed);
    auto& elements = list.get_ref<Json::array_t&>();
    auto next_removed = removed.begin();
    std::size_t kept = 0;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        if (next_removed != removed.end() && *next_removed == index) {
            ++next_removed;
            continue;
        }
        if (kept != index)
            elements[kept] = std::move(elements[index]);
        ++kept;
    }
    elements.resize(kept);
}

Json apply_records_patch(Json target, RecordsPatch const& patch, Place const& place)
{
    if (!target.is_array()) {
        // Someone else put another value in place of the list, or removed it: the records this
        // page changed or removed went with it, and only records it added make a new list.
        bool adds = patch.added
            && std::ranges::any_of(*patch.added, [&](Json const& id) { return added_record(patch, id) != nullptr; });
        if (patch.added && !adds) {
            for (auto const& [id, record_patch] : patch.records.items()) {
                if (!record_patch.is_null())
                    place.drop(id);
            }
            return target;
        }
        target = Json::array();
    }
    // Removals first, so that a record is patched at the index it keeps (a nested list's
    // dropped records are named by it); records with other ids are untouched by either.
    remove_records(target, patch);
    auto places = record_places(target, patch.records);
    auto const added = added_ids(patch);
    for (auto const& [id, record_patch] : patch.records.items()) {
        if (record_patch.is_null())
            continue;
        auto found = places.find(id);
        if (found != places.end()) {
            auto index = found->second;
            target[index] = patched_record(std::move(target[index]), record_patch, id, place.element(index));
            continue;
        }
        // An older page's patch cannot tell a record it added from one someone else removed:
        // each id the list lacks is added, in the order of the ids.
        if (!patch.added) {
            append_record(target, places, record_patch, id, place);
            continue;
        }
        if (!added.contains(id))
            place.drop(id);
    }
    if (!patch.added)
        return target;
    for (auto const& id : *patch.added) {
        auto const* record_patch = added_record(patch, id);
        if (!record_patch)
            continue;
        auto const& name = id.get_ref<std::string const&>();
        // A record the program already holds (the page could not know whether a patch of its
        // that added it was taken) was merged in its place above.
        if (!places.contains(name))
            append_record(target, places, *record_patch, name, place);
    }
    return target;
}

Json apply_patch(Json target, Json const& patch, Place const& place)
{
    if (auto records = records_patch(patch))
        return apply_records_patch(std::move(target), *records, place);
    if (!patch.is_object())
        return patch;
    if (!target.is_object())
        target = Json::object();
    for (auto const& [key, value] : patch.items()) {
        if (value.is_null()) {
            target.erase(key);
            continue;
        }
        auto found = target.find(key);
        if (found != target.end()) {
            *found = apply_patch(std::move(*found), value, place.member(key));
            continue;
        }
        // A list patch of a member that is not there, which adds no record, leaves it out.
        auto added = apply_patch(Json(), value, place.member(key));
        if (!added.is_null())
            target[key] = std::move(added);
    }
    return target;
}

}

Json apply_merge_patch(Json target, Json const& patch)
{
    return apply_patch(std::move(target), patch, { nullptr, {} });
}

Json apply_merge_patch(Json target, Json const& patch, std::vector<DroppedRecord>* dropped)
{
    return apply_patch(std::move(target), patch, { dropped, {} });
}

std::optional<std::string_view> merge_patch_fault(Json const& patch)
{
    if (!patch.is_object())
        return PATCH_FAULT_INVALID;
    // The document is an object: a list patch at its top would make it a list, and the next
    // patch, finding no object, would store only itself.
    if (patch.contains(BY_ID_MEMBER))
        return PATCH_FAULT_INVALID;
    return std::nullopt;
}

}
