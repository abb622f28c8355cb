#include "common/merge_patch.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vanto {

namespace {

bool is_by_id_patch(Json const& patch)
{
    return patch.is_object() && patch.size() == 1 && patch.begin().key() == BY_ID_MEMBER
        && patch.begin().value().is_object();
}

bool has_id(Json const& element, std::string const& id)
{
    if (!element.is_object())
        return false;
    auto found = element.find("id");
    return found != element.end() && found->is_string() && found->get_ref<std::string const&>() == id;
}

// A record patched: its "id" stays the one it is found by, whatever the patch says of it, so
// that a later patch of that id finds it again.
Json patched_record(Json record, Json const& patch, std::string const& id)
{
    auto patched = apply_merge_patch(std::move(record), patch);
    if (!patched.is_object())
        patched = Json::object();
    patched["id"] = id;
    return patched;
}

Json apply_by_id(Json target, Json const& records)
{
    if (!target.is_array())
        target = Json::array();
    for (auto const& [id, patch] : records.items()) {
        auto found = std::ranges::find_if(target, [&](Json const& element) { return has_id(element, id); });
        if (patch.is_null()) {
            if (found != target.end())
                target.erase(found);
            continue;
        }
        if (found != target.end()) {
            *found = patched_record(std::move(*found), patch, id);
            continue;
        }
        target.push_back(patched_record(Json::object(), patch, id));
    }
    return target;
}

}

Json apply_merge_patch(Json target, Json const& patch)
{
    if (is_by_id_patch(patch))
        return apply_by_id(std::move(target), patch.begin().value());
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
        Json current = found != target.end() ? std::move(*found) : Json();
        target[key] = apply_merge_patch(std::move(current), value);
    }
    return target;
}

std::optional<std::string_view> merge_patch_fault(Json const& patch)
{
    if (!patch.is_object())
        return "invalid-patch";
    return std::nullopt;
}

}
