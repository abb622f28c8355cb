#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// The member a patch writes in place of a list of records with ids, so that two pages that each
// changed another record of one list both keep their change: {"$byId": {"<id>": <patch of that
// record, or null to remove it>}, "$added": ["<id>", …]}.
inline constexpr char const* BY_ID_MEMBER = "$byId";

// Beside "$byId", the ids of the records the page added, in the page's order. The ids of "$byId"
// lose that order wherever the patch is held as a Json (its keys are sorted: the route's body,
// the bridge, the journal line read back), an array keeps it.
inline constexpr char const* ADDED_MEMBER = "$added";

// What a page is answered when its patch cannot be taken.
inline constexpr char const* PATCH_FAULT_INVALID = "invalid-patch";

// Applies a JSON merge patch (RFC 7396) to `target` and answers the result: an object in the
// patch is merged member by member (null removes the member), anything else replaces the value,
// arrays included.
//
// One extension: where the patch holds an object whose members are "$byId" (an object) and
// "$added" (an array), the value there is taken as a list of objects told apart by their text
// "id". A record with a named id gets its patch merged in place, null removes it, and an id
// named in "$added" that the list lacks is appended, as its patch applied to an empty object with
// that "id", in the order of "$added". An id the list lacks and "$added" does not name was a
// record the page changed and someone else removed: its change is dropped, so that no record is
// stored as a part of itself. A value there that is not an array holds none of the records: it
// stays as it is unless records are added, which then make the list. Elements without a text id
// stay as they are.
//
// An older page sent "$byId" alone (and the journal may still hold such patches): there an id
// the list lacks is appended in the order of the ids, and a value that is not an array counts as
// an empty list.
Json apply_merge_patch(Json target, Json const& patch);

// A record whose change a patch held and the stored document did not take, because the record
// was gone (see above): the page that sent it must be told, not answered "stored".
struct DroppedRecord {
    // The JSON pointer (RFC 6901) of the list in the document, e.g. "/gameInteractiveOverlay/giftRules";
    // a list inside a record is named by that record's index.
    std::string list;
    std::string id;

    bool operator==(DroppedRecord const&) const = default;
};

// As above, and appends to `dropped` (when given) each record whose change was dropped, in the
// order the patch names them. A record the patch removes, which is already gone, is not one.
Json apply_merge_patch(Json target, Json const& patch, std::vector<DroppedRecord>* dropped);

// Why a page's patch of a whole document cannot be taken, or nothing when it can: it must be an
// object, and one without "$byId" at its top, which would turn the document into a list.
std::optional<std::string_view> merge_patch_fault(Json const& patch);

}
