// What a right click in the program's windows offers: no navigation anywhere, the editing items
// over text fields in the page's language, no menu elsewhere.
#include "platform/shell/context_menu.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using vanto::EditableContext;
using vanto::KeptMenuItem;
using vanto::MenuAction;

// The web view's own menus: over a page (Back, Forward, Stop, Reload, Inspect), over a selection
// in a page, and over a text field (Undo, Cut, Copy, Paste, Delete, Select All, Inspect, emoji...).
std::vector<MenuAction> const PAGE_MENU { MenuAction::Other, MenuAction::Other, MenuAction::Other, MenuAction::Other,
    MenuAction::Other };
std::vector<MenuAction> const SELECTION_MENU { MenuAction::Copy, MenuAction::Other, MenuAction::Other };
std::vector<MenuAction> const FIELD_MENU { MenuAction::Other, MenuAction::Cut, MenuAction::Copy, MenuAction::Paste,
    MenuAction::Other, MenuAction::Other, MenuAction::SelectAll, MenuAction::Other, MenuAction::Other };

TEST(ContextMenu, KeepsOnlyEditingItemsOverTextFieldsInThePagesLanguage)
{
    struct Case {
        char const* name;
        std::vector<MenuAction> offered;
        EditableContext context;
        char const* language;
        std::vector<KeptMenuItem> kept;
    };
    std::vector<Case> const cases {
        { "a page in Indonesian opens no menu", PAGE_MENU, EditableContext::No, "id", {} },
        { "a page in English opens no menu", PAGE_MENU, EditableContext::No, "en", {} },
        { "a selection outside a field opens no menu", SELECTION_MENU, EditableContext::No, "id", {} },
        { "a field in Indonesian", FIELD_MENU, EditableContext::Yes, "id",
            { { MenuAction::Cut, "Potong" }, { MenuAction::Copy, "Salin" }, { MenuAction::Paste, "Tempel" },
                { MenuAction::SelectAll, "Pilih semua" } } },
        { "a field in English", FIELD_MENU, EditableContext::Yes, "en-US",
            { { MenuAction::Cut, "Cut" }, { MenuAction::Copy, "Copy" }, { MenuAction::Paste, "Paste" },
                { MenuAction::SelectAll, "Select All" } } },
        { "a field before the page said its language", FIELD_MENU, EditableContext::Yes, "",
            { { MenuAction::Cut, "Potong" }, { MenuAction::Copy, "Salin" }, { MenuAction::Paste, "Tempel" },
                { MenuAction::SelectAll, "Pilih semua" } } },
        { "a field keeps only what the view offers (nothing to paste)",
            { MenuAction::Copy, MenuAction::Other, MenuAction::SelectAll }, EditableContext::Yes, "id",
            { { MenuAction::Copy, "Salin" }, { MenuAction::SelectAll, "Pilih semua" } } },
        { "a field that offers only navigation opens no menu", PAGE_MENU, EditableContext::Yes, "en", {} },
    };
    for (auto const& test : cases)
        EXPECT_EQ(vanto::kept_menu_items(test.offered, test.context, test.language), test.kept) << test.name;
}

}
