#include "e2e/webkit_probe.hpp"

#include "platform/shell/gtk/gtk_shell.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vanto::e2e {

std::optional<std::string> webkit_probe_failure()
{
    auto made = make_gtk_shell({ "probe", "0", "com.vanto.webkit-probe" });
    if (!made)
        return made.error().text();
    auto& shell = *made;
    constexpr std::string_view PAGE = "<!doctype html><script>window.vanto.invoke('ready', {});</script>";
    shell->set_asset_resolver([PAGE](std::string_view) -> std::optional<AssetResponse> {
        return AssetResponse { std::vector<std::uint8_t>(PAGE.begin(), PAGE.end()), "text/html" };
    });
    shell->set_access_check([](CommandCall const&) { return true; });
    std::promise<void> ready;
    auto answered = ready.get_future();
    std::atomic<bool> once { false };
    shell->set_command_handler([&](CommandCall const&, CommandResponder const& responder) {
        responder.resolve(nullptr);
        if (!once.exchange(true))
            ready.set_value();
        return CommandHandled::Yes;
    });
    WindowSettings window;
    window.label = "probe";
    window.visible = false;
    if (auto created = shell->create_window(window); !created)
        return created.error().text();
    bool loaded = false;
    std::thread waiter([&] {
        loaded = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        shell->exit(0);
    });
    shell->run();
    waiter.join();
    if (!loaded)
        return std::string("no page of the web engine answered within 30 s");
    return std::nullopt;
}

}
