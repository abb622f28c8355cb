#include "e2e/webkit_probe.hpp"

#include "platform/shell/gtk/gtk_shell.hpp"
#include "support/session_processes.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vanto::e2e {

namespace {

// A machine's first page may build the font and media caches first; a probe that gives up
// too soon would skip the desktop tests on a machine where they run.
auto const PROBE_LIMIT = test_support::machine_scaled(std::chrono::milliseconds(120'000));

}

std::optional<std::string> webkit_probe_failure(std::filesystem::path const& web_data_dir)
{
    auto made = make_gtk_shell({ "probe", "0", "com.vanto.webkit-probe" }, { web_data_dir });
    if (!made)
        return made.error().text();
    auto& shell = *made;
    // A silent WAV of 100 samples, played (or refused) before the call; the sound's own
    // answer is not waited for past 20 s, since only the bridge's answer decides the probe.
    constexpr std::string_view PAGE = R"html(<!doctype html><script>
(async () => {
  const wav = new Uint8Array(44 + 100);
  const view = new DataView(wav.buffer);
  [0x52494646, 0, 0x57415645, 0x666d7420].forEach((word, index) => view.setUint32(index * 4, word));
  view.setUint32(4, 36 + 100, true);
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, 8000, true); view.setUint32(28, 8000, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true);
  view.setUint32(36, 0x64617461); view.setUint32(40, 100, true);
  const audio = new Audio(URL.createObjectURL(new Blob([wav], { type: 'audio/wav' })));
  await Promise.race([audio.play().catch(() => {}), new Promise((done) => setTimeout(done, 20000))]);
  window.vanto.invoke('ready', {});
})();
</script>)html";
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
        loaded = answered.wait_for(PROBE_LIMIT) == std::future_status::ready;
        shell->exit(0);
    });
    shell->run();
    waiter.join();
    if (!loaded)
        return "no page of the web engine answered within " + std::to_string(PROBE_LIMIT.count()) + " ms";
    return std::nullopt;
}

}
