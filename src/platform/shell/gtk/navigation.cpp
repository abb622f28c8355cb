// Where a window's top-level frame may go, and the addresses handed to the user's browser.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

namespace {

bool is_http_url(std::string_view url)
{
    auto parsed = parse_page_url(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}

Result<std::string> GtkShell::current_url(std::string_view label) const
{
    return with_window<std::string>(label, [](ShellWindow& window) -> Result<std::string> {
        char const* uri = webkit_web_view_get_uri(window.view);
        if (uri && *uri)
            return std::string(uri);
        return window.navigated_url.empty() ? window.initial_url : window.navigated_url;
    });
}

Result<void> GtkShell::navigate(std::string_view label, std::string_view url)
{
    if (!parse_page_url(url))
        return fail_message(fmt::format("not an absolute address: {}", url));
    return with_window<void>(label, [url = std::string(url)](ShellWindow& window) -> Result<void> {
        window.navigated_url = url;
        webkit_web_view_load_uri(window.view, url.c_str());
        return {};
    });
}

Result<void> GtkShell::open_url(std::string_view url)
{
    if (!is_openable_url(url))
        return fail_message(std::string(OPEN_URL_REFUSED_TEXT));
    // The address travels as data to the desktop's default handler, never through a command line.
    return on_gtk(
        [url = std::string(url)]() -> Result<void> {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
                return fail_message(take_error_text(error));
            return {};
        },
        std::unexpected(stopped_error()));
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED && window->recovery_notice_due)
        window->shell->show_recovery_notice(*window);
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    char const* uri = webkit_web_view_get_uri(view);
    window->committed_url = uri ? uri : "";
    // The listeners of the document before stay until the new document listens: this notice
    // can arrive after the new page's first calls, and clearing here would drop them.
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer)
{
    // A page that the navigation rules kept out leaves the current page in place, without an
    // error page.
    return error && error->domain == WEBKIT_POLICY_ERROR ? TRUE : FALSE;
}

bool GtkShell::may_show_top_level(ShellWindow const& window, std::string const& url) const
{
    if (page_origin_of(url).is_local())
        return true;
    return url == window.initial_url || (!window.navigated_url.empty() && url == window.navigated_url);
}

void GtkShell::open_external(std::string const& url)
{
    if (!is_openable_url(url))
        return;
    // The click leaves the page where it is whether or not a browser opens; there is no one to
    // tell, as with a link the desktop cannot handle.
    (void)open_url(url);
}

gboolean GtkShell::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages never open windows of their own; web addresses go to the user's browser.
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (uri && is_http_url(uri))
            window->shell->open_external(uri);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
        return FALSE;
    char const* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    std::string url = uri ? uri : "";
    if (window->shell->may_show_top_level(*window, url))
        return FALSE;
    // The top-level frame stays on the application's pages: a link elsewhere opens in the
    // user's browser, and a dropped file does not replace the dashboard.
    webkit_policy_decision_ignore(decision);
    if (is_http_url(url))
        window->shell->open_external(url);
    return TRUE;
}

}
