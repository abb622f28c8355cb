#pragma once

#include "common/json.hpp"
#include "common/merge_patch.hpp"

#include <cstddef>
#include <string>
#include <vector>

// What the keeper's takes and reads (kept_changes.cpp) share with its try (kept_changes_try.cpp).
namespace vanto::kept {

// The document with a kept patch applied; the patch is parsed here and gone afterwards. The
// records whose change was dropped (removed meanwhile) are added to `dropped` when given.
Json apply_patch_text(Json document, std::string const& patch, std::vector<DroppedRecord>* dropped = nullptr);

// A cost moved by what a note added or released.
std::size_t cost_plus(std::size_t cost, std::ptrdiff_t added);

}
