// A window whose web process ended (a crash in the graphics driver, the memory limit, a kill)
// would stay frozen or blank until the program restarts: it reloads its page instead, says
// so in the page, and lets the page put back the input it kept.
#include "platform/shell/gtk/detail/gtk_shell.hpp"

namespace vanto::gtk_detail {

namespace {

// Ends that come this close together are counted as one run; a page that takes its process
// down again and again is left alone after a few tries instead of being reloaded forever.
constexpr std::int64_t RECOVERY_RUN_US = 60 * G_USEC_PER_SEC;
constexpr int MAX_RECOVERIES_IN_A_ROW = 3;

constexpr char const* RECOVERED_TEXT_ID
    = "Halaman ini dimuat ulang karena proses tampilannya berhenti. Isian yang belum disimpan dikembalikan bila "
      "masih tersimpan.";
constexpr char const* RECOVERED_TEXT_EN
    = "This page was reloaded because its display process stopped. Unsaved input was put back where it was kept.";

// Called with the notice's text as an argument. The event lets the page put back what it kept
// in session storage, which outlives the web process, and the flag tells a page that starts
// listening later; the notice stays a while, then goes.
constexpr std::string_view NOTICE_BODY = R"js(
const notice = document.createElement('div');
notice.id = 'vanto-recovered-notice';
notice.setAttribute('role', 'status');
notice.textContent = text;
notice.style.cssText = 'position:fixed;left:50%;top:12px;transform:translateX(-50%);z-index:2147483647;'
  + 'max-width:80%;padding:10px 16px;border-radius:8px;background:#1f2937;color:#fff;'
  + 'font:14px sans-serif;box-shadow:0 4px 16px rgba(0,0,0,.35)';
(document.body || document.documentElement).appendChild(notice);
setTimeout(() => notice.remove(), 20000);
window.__vantoRecovered = true;
window.dispatchEvent(new CustomEvent('vanto-page-recovered'));
)js";

char const* reason_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended by the program";
    }
    return "ended";
}

}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* window = static_cast<ShellWindow*>(data);
    auto* shell = window->shell;
    // The program itself ends web processes only as it closes the window.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    auto now = g_get_monotonic_time();
    bool same_run = window->last_recovery_us != 0 && now - window->last_recovery_us < RECOVERY_RUN_US;
    window->recoveries_in_a_row = same_run ? window->recoveries_in_a_row + 1 : 1;
    window->last_recovery_us = now;
    if (window->recoveries_in_a_row > MAX_RECOVERIES_IN_A_ROW) {
        shell->log(fmt::format(
            "window {}: web process {} again; its page is not reloaded any more", window->label, reason_text(reason)));
        return;
    }
    shell->log(fmt::format("window {}: web process {}; reloading its page", window->label, reason_text(reason)));
    window->recovery_notice_due = true;
    webkit_web_view_reload(view);
}

void GtkShell::show_recovery_notice(ShellWindow& window)
{
    window.recovery_notice_due = false;
    char const* text = window.page_language.starts_with("en") ? RECOVERED_TEXT_EN : RECOVERED_TEXT_ID;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text));
    std::string body(NOTICE_BODY);
    webkit_web_view_call_async_javascript_function(window.view, body.c_str(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
