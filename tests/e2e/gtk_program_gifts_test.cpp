// The gift pictures of the dashboard's gift pickers in the desktop program, on a machine without
// a network (as a streamer's is now and then): "Alert gift"'s test gift and "Game gift battle"'s
// rules show their pictures, and still do when the streamer comes back to an editor.
#include "e2e/gtk_program.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace vanto::e2e;

// An editor of Overlay Asset's list by its name.
std::string editor_item(std::string_view name)
{
    return "[...document.querySelectorAll('.asset-list button')].find((item) => item.textContent.trim() === '"
        + std::string(name) + "')";
}

// The open editor's gift pickers, one line each: its gift's name and its picture, "ok" once the
// picture has loaded with a size, what it is otherwise (a picture still loading or broken, or
// none drawn).
constexpr std::string_view PICKER_PICTURES = R"js((() => {
  const pickers = [...document.querySelectorAll('.editor-form .gift-picker')];
  return pickers.map((picker) => {
    const name = picker.querySelector('input')?.value ?? '';
    const image = picker.querySelector('img.gift-icon');
    if (!image) return `${name}: none`;
    const state = image.complete && image.naturalWidth > 0 ? 'ok' : `${image.complete ? 'broken' : 'loading'} ${image.currentSrc || image.src}`;
    return `${name}: ${state}`;
  }).join('\n');
})())js";

// A proxy that takes connections and never answers: the live service's addresses load for ever, as
// they may on a machine whose network went away, instead of failing at once.
class SilentProxy {
public:
    SilentProxy()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        auto* place = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(bind(m_fd, place, length), 0);
        EXPECT_EQ(listen(m_fd, 64), 0);
        EXPECT_EQ(getsockname(m_fd, place, &length), 0);
        m_port = ntohs(address.sin_port);
    }
    SilentProxy(SilentProxy const&) = delete;
    SilentProxy& operator=(SilentProxy const&) = delete;
    ~SilentProxy() { close(m_fd); }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST_F(GtkProgramTest, GiftPickersShowTheirPicturesWithoutANetworkAlsoOnASecondVisit)
{
    SilentProxy proxy;
    for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY" })
        m_environment.push_back(std::string(name) + "=" + proxy.address());
    m_environment.emplace_back("no_proxy=127.0.0.1,localhost");
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);

    auto const pictures_of = [&](std::string_view editor, std::string const& expected) {
        ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, editor_item(editor),
            [&] { return read_page(OVERLAY_ASSET_PAGE, OPEN_EDITOR) == editor; }))
            << "\"" << editor << "\" did not open";
        std::optional<std::string> seen;
        EXPECT_TRUE(wait_until(
            [&] { return (seen = read_page(OVERLAY_ASSET_PAGE, PICKER_PICTURES)) == expected; }, WINDOW_LIMIT))
            << "\"" << editor << "\" showed\n"
            << seen.value_or("nothing");
    };
    auto const alert = std::string("Rose: ok");
    // "Mawar" names no gift of the catalogue: no picture, and no broken one.
    auto const game = std::string("Mawar: none\nDoughnut: ok\nRose: ok");
    pictures_of("Alert gift", alert);
    pictures_of("Game gift battle", game);
    // Back to each: the pickers are drawn again, their pictures with them.
    pictures_of("Alert gift", alert);
    pictures_of("Game gift battle", game);

    program.terminate();
    EXPECT_TRUE(program.wait(WINDOW_LIMIT).has_value());
}

}
