/*
 * Builds the texts for an overlay server that fails to start, and ends the desktop program before
 * its pages run. The `_line` builders write English, while the `_notice` builders write Indonesian
 * for the streamer. The limit and start-failed notices embed a line that is already built, but the
 * port notice takes the bare reason. The builders only return strings; closing windows and showing
 * the notice is left to the ending functions.
 */
#include "shell/overlay_port_notice.hpp"

#include "app_context/windows.hpp"
#include "shell/tray.hpp"

#include <fmt/format.h>

namespace vanto {

std::string overlay_port_unavailable_line(std::uint16_t port, std::string_view reason)
{
    return fmt::format("Overlay server could not listen on port {}: {}. Free that port or set VANTO_OVERLAY_PORT to "
                       "another one.",
        port, reason);
}

std::string overlay_port_unavailable_notice(std::uint16_t port, std::string_view reason)
{
    // The suggested port is the next one up, so 9000 suggests 9001. 65535 has no valid successor
    // and gets 18992 instead.
    return fmt::format("Server overlay VANTO tidak bisa berjalan di port {0} ({1}). Biasanya port itu sedang dipakai "
                       "program lain.\n\n"
                       "Tutup program yang memakai port {0}, lalu buka VANTO lagi. Atau jalankan VANTO dengan "
                       "VANTO_OVERLAY_PORT berisi port lain (misalnya VANTO_OVERLAY_PORT={2}), lalu pakai alamat "
                       "overlay yang baru di OBS.\n\n"
                       "VANTO ditutup setelah pesan ini.",
        port, reason, port == 65535 ? 18992 : port + 1);
}

// The server's text is kept only if it contains "ulimit -n" literally, so rewording that message
// there drops its count here.
std::string overlay_limit_line(ProcessLimit limit, std::string_view server_reason)
{
    auto reason = limit_reason(limit);
    // Only the descriptors' shortage has a count of the server's own to add; a bare errno text
    // (EMFILE from the listener, EAGAIN from a thread) says nothing the limit's reason does not.
    if (limit != ProcessLimit::Descriptors || server_reason.find("ulimit -n") == std::string_view::npos)
        return reason;
    return fmt::format("{} The overlay server: {}.", reason, server_reason);
}

std::string overlay_start_failed_line(std::string_view server_reason)
{
    return fmt::format("Overlay server could not start: {}.", server_reason);
}

std::string overlay_limit_notice(ProcessLimit limit, std::string_view line)
{
    // Limits other than descriptors share the general wording; the embedded line carries the
    // details.
    auto const* what = limit == ProcessLimit::Descriptors ? "batas file yang boleh dibuka terlalu kecil"
                                                          : "batas yang diberikan pada proses ini terlalu kecil";
    return fmt::format("Server overlay VANTO tidak bisa berjalan karena {}.\n\n"
                       "{}\n\n"
                       "VANTO ditutup setelah pesan ini.",
        what, line);
}

std::string overlay_start_failed_notice(std::string_view line)
{
    return fmt::format("Server overlay VANTO tidak bisa berjalan.\n\n"
                       "{}\n\n"
                       "VANTO ditutup setelah pesan ini.",
        line);
}

void end_before_pages_run(ShellApp& app, std::string const& notice)
{
    auto& shell = app.shell();
    // The windows go before the event loop ever runs, so that none of their pages loads.
    for (auto label : { MAIN_WINDOW_LABEL, DOCK_CONTROL_WINDOW_LABEL, SPLASHSCREEN_WINDOW_LABEL }) {
        // A refused data folder claim gets here before any window is created, so each label is
        // checked first. A failed close does not hold back the notice.
        if (shell.has_window(label))
            (void)shell.close_window(label);
    }
    shell.show_error(QUIT_TITLE, notice);
    shell.exit(1);
}

void end_without_overlay_server(ShellApp& app, std::string const& notice) { end_before_pages_run(app, notice); }

}
