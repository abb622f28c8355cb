// The menu of a right click in a window: the web view's own, cut to what kept_menu_items keeps.
#include "platform/shell/context_menu.hpp"

#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <vector>

namespace vanto::gtk_detail {

namespace {

// Folds the view's stock actions into the four that MenuAction names. Everything else, separators
// and "paste as plain text" included, becomes Other, so those entries can't be told apart
// afterwards.
MenuAction menu_action_of(WebKitContextMenuAction action)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return MenuAction::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return MenuAction::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return MenuAction::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return MenuAction::SelectAll;
    default:
        return MenuAction::Other;
    }
}

// Inverse of menu_action_of for the four named actions: Copy comes back as Copy. Other has lost
// its original action and gives NO_ACTION.
WebKitContextMenuAction stock_action_of(MenuAction action)
{
    switch (action) {
    case MenuAction::Cut:
        return WEBKIT_CONTEXT_MENU_ACTION_CUT;
    case MenuAction::Copy:
        return WEBKIT_CONTEXT_MENU_ACTION_COPY;
    case MenuAction::Paste:
        return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    case MenuAction::SelectAll:
        return WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
    // With no default label, compilers that warn about unhandled enumerators point here when
    // MenuAction grows.
    case MenuAction::Other:
        break;
    }
    return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
}

}

gboolean GtkShell::on_context_menu(
    WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    std::vector<MenuAction> offered;
    // The list and its items belong to the menu, so only enum values are copied out; they stay
    // valid after the removal below.
    for (auto* link = webkit_context_menu_get_items(menu); link; link = link->next)
        offered.push_back(
            menu_action_of(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(link->data))));
    auto context = webkit_hit_test_result_context_is_editable(hit) ? EditableContext::Yes : EditableContext::No;
    auto kept = kept_menu_items(offered, context, window->page_language);
    // TRUE: the web view opens no menu.
    if (kept.empty())
        return TRUE;
    // The old items go only once the choice is made, since an empty choice returns earlier with
    // the menu untouched.
    webkit_context_menu_remove_all(menu);
    // Fresh items carry the label from the kept entry instead of WebKit's own text, while the
    // stock action still makes WebKit do the work. The menu takes over each new item's floating
    // reference.
    for (auto const& item : kept)
        webkit_context_menu_append(menu,
            webkit_context_menu_item_new_from_stock_action_with_label(
                stock_action_of(item.action), item.label.c_str()));
    // FALSE lets the view open the menu as rebuilt here.
    return FALSE;
}

}
