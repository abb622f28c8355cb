#pragma once

#include "common/json.hpp"

#include <optional>
#include <string_view>

namespace vanto {

// The member a patch writes in place of a list of records with ids, so that two pages that each
// changed another record of one list both keep their change: {"$byId": {"<id>": <patch of that
// record, or null to remove it>}}.
inline constexpr std::string_view BY_ID_MEMBER = "$byId";

// Applies a JSON merge patch (RFC 7396) to `target` and answers the result: an object in the
// patch is merged member by member (null removes the member), anything else replaces the value,
// arrays included. One extension: where the patch holds an object whose only member is "$byId",
// the value there is taken as a list of objects told apart by their text "id": a record with a
// named id gets its patch merged, null removes it, and an id the list lacks is appended, as its
// patch applied to an empty object with that "id". A value there that is not an array counts as
// an empty list; elements without a text id stay as they are.
Json apply_merge_patch(Json target, Json const& patch);

// Why a page's patch of a whole document cannot be taken, or nothing when it can.
std::optional<std::string_view> merge_patch_fault(Json const& patch);

}
