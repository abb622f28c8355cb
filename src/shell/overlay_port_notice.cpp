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
    return fmt::format("Server overlay VANTO tidak bisa berjalan di port {0} ({1}). Biasanya port itu sedang dipakai "
                       "program lain.\n\n"
                       "Tutup program yang memakai port {0}, lalu buka VANTO lagi. Atau jalankan VANTO dengan "
                       "VANTO_OVERLAY_PORT berisi port lain (misalnya VANTO_OVERLAY_PORT={2}), lalu pakai alamat "
                       "overlay yang baru di OBS.\n\n"
                       "VANTO ditutup setelah pesan ini.",
        port, reason, port == 65535 ? 18992 : port + 1);
}

std::string descriptor_shortage_line(std::string_view limit_reason, std::string_view server_reason)
{
    // A bare errno text (EMFILE from the listener) says nothing the limit's reason does not.
    if (server_reason.find("ulimit -n") == std::string_view::npos)
        return std::string(limit_reason);
    return fmt::format("{} The overlay server: {}.", limit_reason, server_reason);
}

std::string overlay_descriptors_notice(std::string_view line)
{
    return fmt::format("Server overlay VANTO tidak bisa berjalan karena batas file yang boleh dibuka terlalu kecil.\n\n"
                       "{}\n\n"
                       "VANTO ditutup setelah pesan ini.",
        line);
}

void end_without_overlay_server(ShellApp& app, std::string const& notice)
{
    auto& shell = app.shell();
    // The windows go before the event loop ever runs, so that none of their pages loads.
    for (auto label : { MAIN_WINDOW_LABEL, DOCK_CONTROL_WINDOW_LABEL, SPLASHSCREEN_WINDOW_LABEL }) {
        if (shell.has_window(label))
            (void)shell.close_window(label);
    }
    shell.show_error(QUIT_TITLE, notice);
    shell.exit(1);
}

}
