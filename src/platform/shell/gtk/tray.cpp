// The tray icon: an AppIndicator with a menu whose items go to the tray handler.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

#include <glib/gstdio.h>

namespace vanto::gtk_detail {

namespace {

constexpr char const* ITEM_ID_KEY = "vanto-item-id";
constexpr char const* ICON_FILE_NAME = "tray.png";

// Guards save_png, which hands over raw pixels without their length: a 32 by 32 picture needs at
// least 32 * 32 * 4 = 4096 bytes. The size_t cast comes first so that the product is worked out in
// that type.
bool has_picture(std::optional<IconImage> const& icon)
{
    return icon && icon->width > 0 && icon->height > 0
        && icon->rgba.size() >= std::size_t(icon->width) * icon->height * 4;
}

Result<void> save_png(IconImage const& icon, std::string const& path)
{
    // The pixbuf borrows the pixels and frees nothing, so the icon must outlive it, as it does
    // within this call. Rows are packed without padding: a width of 32 gives a stride of 128
    // bytes.
    auto pixbuf = adopt_object(
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr))
        return fail_message(take_error_text(error));
    return {};
}

}

Result<void> GtkShell::create_tray(TrayConfig const& config)
{
    return on_gtk(
        [this, config]() -> Result<void> {
            if (m_indicator)
                return fail_message("the tray icon exists already");
            // A themed icon name, used when the config has no usable picture.
            std::string icon_name = "application-x-executable";
            if (has_picture(config.icon)) {
                // The indicator takes icons by file: the picture is written once to a private folder.
                GError* error = nullptr;
                g_autofree char* folder = g_dir_make_tmp("vanto-tray-XXXXXX", &error);
                if (!folder)
                    return fail_message(take_error_text(error));
                // Remembered before the picture is saved, so that remove_tray_icon_file can find
                // the folder even if saving fails.
                m_tray_icon_dir = folder;
                icon_name = m_tray_icon_dir + "/" + ICON_FILE_NAME;
                TRY(save_png(*config.icon, icon_name));
            }
            // With no application identifier, a config id of "main" gives "vanto-main".
            auto id = fmt::format("{}-{}", m_app_info.identifier.empty() ? "vanto" : m_app_info.identifier, config.id);
            m_indicator = adopt_object(
                app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
            if (!m_indicator)
                return fail_message("the tray icon could not be made");
            app_indicator_set_title(m_indicator.get(), config.tooltip.c_str());

            m_tray_menu = gtk_menu_new();
            GtkWidget* activate_item = nullptr;
            for (auto const& item : config.items) {
                // An entry without an id is a separator: it gets no handler and can't become the
                // secondary activation target.
                if (item.id.empty()) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), gtk_separator_menu_item_new());
                    continue;
                }
                auto* menu_item = gtk_menu_item_new_with_label(item.text.c_str());
                // The item owns its copy of the id, freed with it, since a click comes long after
                // this config copy has gone.
                g_object_set_data_full(G_OBJECT(menu_item), ITEM_ID_KEY, g_strdup(item.id.c_str()), g_free);
                g_signal_connect(menu_item, "activate", as_callback(&GtkShell::on_tray_item), this);
                gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), menu_item);
                if (!activate_item)
                    activate_item = menu_item;
            }
            // For a GtkMenu this shows the items and does not pop up the menu itself.
            gtk_widget_show_all(m_tray_menu);
            app_indicator_set_menu(m_indicator.get(), GTK_MENU(m_tray_menu));
            // Indicators have no left click of their own; the host's secondary activation (a
            // middle click) runs the first item, and the menu's "show" item serves the rest.
            if (activate_item)
                app_indicator_set_secondary_activate_target(m_indicator.get(), activate_item);
            // A new indicator starts out passive, which hosts normally hide, so it is made active
            // once its menu is in place.
            app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
            return {};
        },
        std::unexpected(stopped_error()));
}

// The file goes before the folder, because g_rmdir removes only an empty one. Clearing the path
// makes a repeated call do nothing, as when a themed icon was used and no folder was made.
void GtkShell::remove_tray_icon_file()
{
    if (m_tray_icon_dir.empty())
        return;
    auto icon = m_tray_icon_dir + "/" + ICON_FILE_NAME;
    g_remove(icon.c_str());
    g_rmdir(m_tray_icon_dir.c_str());
    m_tray_icon_dir.clear();
}

// Finds the clicked item's id through the data create_tray attached and posts the handler with its
// own copies of both, so the later call depends neither on the menu item nor on a handler set in
// the meantime.
void GtkShell::on_tray_item(GtkMenuItem* item, gpointer data)
{
    auto* shell = static_cast<GtkShell*>(data);
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
    TrayHandler handler;
    {
        std::lock_guard lock(shell->m_mutex);
        handler = shell->m_tray_handler;
    }
    if (!handler || !id)
        return;
    // The tray host waits for the menu's answer over the session bus; the item's work (which
    // may ask a question) runs after that answer has gone.
    shell->post([handler = std::move(handler), item_id = std::string(id)] {
        handler({ TrayEvent::Kind::MenuItem, item_id });
    });
}

void GtkShell::set_tray_handler(TrayHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_tray_handler = std::move(handler);
}

}
