/*
 * Filters the web view's menu items down to the editing ones and labels them in the page's
 * language, keeping the order they were offered in.
 */
#include "platform/shell/context_menu.hpp"

namespace vanto {

namespace {

struct EditingLabels {
    char const* cut;
    char const* copy;
    char const* paste;
    char const* select_all;
};

constexpr EditingLabels INDONESIAN_LABELS { "Potong", "Salin", "Tempel", "Pilih semua" };
constexpr EditingLabels ENGLISH_LABELS { "Cut", "Copy", "Paste", "Select All" };

// Null marks an action that has no place in the menu.
char const* label_of(MenuAction action, EditingLabels const& labels)
{
    switch (action) {
    case MenuAction::Cut:
        return labels.cut;
    case MenuAction::Copy:
        return labels.copy;
    case MenuAction::Paste:
        return labels.paste;
    case MenuAction::SelectAll:
        return labels.select_all;
    case MenuAction::Other:
        break;
    }
    return nullptr;
}

}

std::vector<KeptMenuItem> kept_menu_items(
    std::span<MenuAction const> offered, EditableContext context, std::string_view language)
{
    std::vector<KeptMenuItem> kept;
    if (context == EditableContext::No)
        return kept;
    // A case-sensitive prefix test: "en-US" gives English, "id" Indonesian.
    auto const& labels = language.starts_with("en") ? ENGLISH_LABELS : INDONESIAN_LABELS;
    for (auto action : offered) {
        // Cut, Other, Paste in "en" leaves Cut and Paste.
        if (auto const* label = label_of(action, labels))
            kept.push_back({ action, label });
    }
    return kept;
}

}
