#pragma once

// What a right click in one of the program's windows offers. The windows show the program's own
// pages, not a browser: no going back or forward, no reload, no page inspector. Text fields keep
// cutting, copying and pasting, named in the page's language; elsewhere no menu opens.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanto {

// The web view's own menu items, as far as a window's menu cares: the editing ones it keeps,
// and everything else.
enum class MenuAction { Cut, Copy, Paste, SelectAll, Other };

struct KeptMenuItem {
    MenuAction action;
    std::string label;

    bool operator==(KeptMenuItem const&) const = default;
};

enum class EditableContext { No, Yes };

// The items of the menu for `offered` (the web view's own items, in their order) over content
// that is editable or not, labelled in `language` (the page's language, "id" or "en..."; any
// other is taken for Indonesian, the pages' default). Empty when no menu is to open.
std::vector<KeptMenuItem> kept_menu_items(
    std::span<MenuAction const> offered, EditableContext context, std::string_view language);

}
