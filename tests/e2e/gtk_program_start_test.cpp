// The desktop program's start: the splash's first picture, and the notice it shows instead of
// the dashboard when it cannot run (its overlay port held by another program, its data folder
// in use by another one).
#include "e2e/gtk_program.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// Another program on the overlay port: any request of ours that reached it is counted.
class PortHolder {
public:
    PortHolder()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_socket, 16) == 0;
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                m_requests.fetch_add(1);
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                std::string page = "<!doctype html><title>another program</title><p>404</p>";
                auto reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n"
                             "Content-Length: "
                    + std::to_string(page.size()) + "\r\n\r\n" + page;
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    PortHolder(PortHolder const&) = delete;
    PortHolder& operator=(PortHolder const&) = delete;
    ~PortHolder()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    bool listening() const { return m_listening; }
    std::uint16_t port() const { return m_port; }
    int requests() const { return m_requests.load(); }

private:
    int m_socket = -1;
    bool m_listening = false;
    std::uint16_t m_port = 0;
    std::atomic<int> m_requests { 0 };
    std::thread m_thread;
};

// The overlay port held by another program: the streamer reads why in a window of the
// program's own, the terminal names the port and VANTO_OVERLAY_PORT, none of the pages ever
// asks that program anything, and closing the notice ends the program as the headless one
// ends.
TEST_F(GtkProgramTest, ATakenPortIsShownAndNothingOfOursTalksToItsHolder)
{
    PortHolder holder;
    ASSERT_TRUE(holder.listening());
    auto port = std::to_string(holder.port());
    auto environment = m_environment;
    std::erase(environment, std::string("VANTO_OVERLAY_PORT=0"));
    environment.push_back("VANTO_OVERLAY_PORT=" + port);
    ChildProcess program;
    // Standard error joins standard output, where the test reads it.
    ASSERT_TRUE(program.start({ "/bin/sh", "-c", "exec \"$0\" 2>&1", VANTO_BINARY }, environment, true));

    std::string said;
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (said.find("VANTO_OVERLAY_PORT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto line = program.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line)
            break;
        said += *line + "\n";
    }
    EXPECT_NE(
        said.find("Overlay server could not listen on port " + port + ": Address already in use."), std::string::npos)
        << said;
    EXPECT_NE(said.find("VANTO_OVERLAY_PORT"), std::string::npos) << said;

    // The notice, not the dashboard, which never comes.
    auto const notice = wait_for_notice("gtk-port-taken.png");
    ASSERT_TRUE(notice) << "no window told the streamer; the program said: " << said;
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the streamer read the notice";
    EXPECT_EQ(holder.requests(), 0) << "a page of the program talked to the port's holder";

    ASSERT_TRUE(close_notice(*notice));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 1) << "closing the notice did not end the program with status 1";
    EXPECT_FALSE(viewable(MAIN_TITLE));
    EXPECT_EQ(holder.requests(), 0) << "a page of the program talked to the port's holder";
}

// The splash shows its own dark backdrop from its first moment, then its picture: never a white
// box while the web engine starts. On a loaded machine the dashboard can be ready before the
// splash's own page has painted; the hand-over then ends the splash on its backdrop, which is
// all a streamer saw of it, and the main window shows instead.
TEST_F(GtkProgramTest, TheSplashShowsItsBackdropBeforeItsPicture)
{
    ChildProcess program;
    auto splash = start_until_splash(program);
    ASSERT_TRUE(splash);
    Display* display = s_session->display();
    // Read again and again from the moment it shows until its picture is there, or it has handed over.
    double lightest = 0;
    bool painted = false;
    wait_until(
        [&] {
            lightest = std::max(lightest, light_share(display, splash->id));
            painted = distinct_colours(display, splash->id) > 100U;
            return painted || !viewable(SPLASH_TITLE);
        },
        START_LIMIT);
    if (!painted) {
        EXPECT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, WINDOW_LIMIT))
            << "the splash closed before it drew its picture, and no dashboard came instead";
    }
    // The picture's white text is a small part of it; a blank white box is all of it.
    EXPECT_LT(lightest, 0.2) << "the splash showed a white box";
    program.terminate();
}

// The splash draws its words with its first frame: every look at it that shows its dark
// backdrop shows its status line and name on it too, never an empty box while the web engine
// starts (which takes seconds on a busy machine). A look before anything is drawn (the X
// server's own black) is no frame of ours.
TEST_F(GtkProgramTest, TheSplashDrawsItsWordsWithItsFirstFrame)
{
    constexpr std::uint32_t BACKDROP = 0x030408;
    // Under the logo, across the middle: where the status line and the name stand.
    constexpr int WORDS_X = 60, WORDS_Y = 160, WORDS_WIDTH = 300, WORDS_HEIGHT = 85;
    auto const is_backdrop = [](std::uint32_t pixel) { return pixel == BACKDROP; };
    // Light grey to white: the words; none of the backdrop's, the bar's or the shadow's colours.
    auto const is_word = [](std::uint32_t pixel) {
        return ((pixel >> 16) & 0xFFU) > 0x90U && ((pixel >> 8) & 0xFFU) > 0x90U && (pixel & 0xFFU) > 0x90U;
    };

    ChildProcess program;
    auto splash = start_until_splash(program);
    ASSERT_TRUE(splash);
    Display* display = s_session->display();
    auto const first_look = std::chrono::steady_clock::now();
    int looks = 0;
    int empty_looks = 0;
    bool words = false;
    wait_until(
        [&] {
            if (!viewable(SPLASH_TITLE))
                return true;
            ++looks;
            auto const whole = static_cast<std::size_t>(splash->width) * static_cast<std::size_t>(splash->height);
            auto const backdrop
                = count_pixels_in(display, splash->id, 0, 0, splash->width, splash->height, is_backdrop);
            words = count_pixels_in(display, splash->id, WORDS_X, WORDS_Y, WORDS_WIDTH, WORDS_HEIGHT, is_word) > 20U;
            if (!words && backdrop * 2 > whole)
                ++empty_looks;
            return words;
        },
        START_LIMIT);
    auto const waited
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_look);
    RecordProperty("looks_before_words", looks);
    RecordProperty("ms_from_first_look_to_words", static_cast<int>(waited.count()));
    EXPECT_EQ(empty_looks, 0) << "the splash showed its backdrop without its words in " << empty_looks << " of "
                              << looks << " looks, over " << waited.count() << " ms";
    if (!words) {
        EXPECT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, WINDOW_LIMIT))
            << "the splash closed before it drew its words, and no dashboard came instead";
    }
    program.terminate();
}

// Once the splash has drawn (its words, then its page) it never turns black until the dashboard
// shows: on a busy machine its web view showed black for up to a second on its way to the page's
// first picture, over the words drawn below it. A look before anything is drawn (the X server's
// own black) is no frame of ours; the looks stop when the dashboard, mapped above the splash,
// shows, as reading a covered window says nothing of what it draws.
TEST_F(GtkProgramTest, TheSplashNeverTurnsBlackOnceItHasDrawn)
{
    // Each of red, green and blue below 2: the X server's black, none of the page's dark colours.
    auto const is_black = [](std::uint32_t pixel) {
        return ((pixel >> 16) & 0xFFU) < 2U && ((pixel >> 8) & 0xFFU) < 2U && (pixel & 0xFFU) < 2U;
    };

    ChildProcess program;
    auto splash = start_until_splash(program);
    ASSERT_TRUE(splash);
    Display* display = s_session->display();
    auto const whole = static_cast<std::size_t>(splash->width) * static_cast<std::size_t>(splash->height);
    int looks = 0;
    int black_looks = 0;
    bool drawn = false;
    wait_until(
        [&] {
            if (viewable(MAIN_TITLE) || !viewable(SPLASH_TITLE))
                return true;
            auto const black = count_pixels_in(display, splash->id, 0, 0, splash->width, splash->height, is_black);
            // The dashboard can have come over the splash while it was read.
            if (viewable(MAIN_TITLE))
                return true;
            // Nearly all: a few black pixels are the page's own.
            bool const all_black = black * 100 >= whole * 95;
            if (drawn) {
                ++looks;
                black_looks += all_black ? 1 : 0;
            }
            drawn = drawn || !all_black;
            return false;
        },
        START_LIMIT);
    RecordProperty("looks_after_first_drawing", looks);
    EXPECT_EQ(black_looks, 0) << "the splash turned black in " << black_looks << " of " << looks
                              << " looks after it had drawn";
    EXPECT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, WINDOW_LIMIT)) << "no dashboard came after the splash";
    program.terminate();
}

// Every name under `folder`: what a program made there (the running one's own writes, to
// its log and database, go on meanwhile).
std::set<std::string> folder_listing(std::filesystem::path const& folder)
{
    std::set<std::string> listing;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error))
        listing.insert(std::filesystem::relative(entries->path(), folder).string());
    return listing;
}

// A second program on a data folder another one runs on, started from the desktop's menu in a
// session of its own: the streamer reads why in a window of the program's own, the terminal
// gets the same line, nothing is written into the folder, and closing the notice ends the
// program with status 1.
TEST_F(GtkProgramTest, ADataFolderInUseIsShownAndNothingIsWrittenThere)
{
    // Headless, the first one claims nothing on the session bus, so the second is not handed
    // over to it and meets the folder's lock.
    ChildProcess first;
    ASSERT_TRUE(first.start({ VANTO_BINARY, "--headless" }, m_environment, true));
    auto port = overlay_port(first);
    ASSERT_TRUE(port) << "the first program never reported its overlay server";
    auto const data_dir = m_home / "data";
    auto const listing_before = folder_listing(data_dir);

    ChildProcess program;
    ASSERT_TRUE(program.start({ "/bin/sh", "-c", "exec \"$0\" 2>&1", VANTO_BINARY }, m_environment, true));
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (said.find("already running") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto line = program.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line)
            break;
        said += *line + "\n";
    }
    EXPECT_NE(said.find("is already running on the data folder " + data_dir.string()
                  + " (its overlay server port: " + std::to_string(*port) + ")"),
        std::string::npos)
        << said;

    auto const notice = wait_for_notice("gtk-folder-in-use.png");
    ASSERT_TRUE(notice) << "no window told the streamer; the program said: " << said;
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the streamer read the notice";

    ASSERT_TRUE(close_notice(*notice));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 1) << "closing the notice did not end the program with status 1";
    // The web engine's folder (webview/) among them: the lock is tried before any window.
    EXPECT_EQ(folder_listing(data_dir), listing_before);
    // The first one serves on.
    EXPECT_EQ(vanto::test_support::status_line(vanto::test_support::http_get(*port, "/api/state")), "HTTP/1.1 200 OK");
    first.terminate();
}

}
