// The order of a window's input: a click waits for exactly the keys the view was given before
// it, whatever the view hands back, however slowly the page takes keys and however many keys
// the display stamps with the same time.
#include "platform/shell/input_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using vanto::InputQueue;
using vanto::KeyEventId;

constexpr int KEY_PRESS = 8;

// Key N: keys 1 to 99 have times and key codes of their own; key 100 + N is key N again, pressed
// in the same millisecond (a burst the display stamped at once).
KeyEventId key(int number)
{
    auto const base = static_cast<std::uint32_t>(number % 100);
    return { KEY_PRESS, 1000 + base, base, 0 };
}

// Runs `steps`, words apart, on a new queue:
//   kN       key N comes to the view; kA-B keys A to B
//   KN       key N comes and finds the page behind by too many keys
//   bN       the view hands key N back
//   t, tN    the page took the next key (N times)
//   pass, hold, drop, holdN   a click and what becomes of it (holdN: N clicks, each held)
//   readyN   N held clicks may go now
//   pendingN N keys are still on their way
//   gone     the document went (new document, web process gone, page hung)
//   frame    a frame's document that had the keyboard went
void run(std::string const& steps)
{
    InputQueue queue;
    std::istringstream words(steps);
    std::string word;
    while (words >> word) {
        SCOPED_TRACE(word);
        auto const number = [&](std::size_t from) { return std::stoi(word.substr(from)); };
        if (word.starts_with("ready")) {
            EXPECT_EQ(queue.ready(), static_cast<std::size_t>(number(5)));
        } else if (word.starts_with("pending")) {
            EXPECT_EQ(queue.pending(), static_cast<std::size_t>(number(7)));
        } else if (word == "pass" || word == "drop") {
            EXPECT_EQ(queue.click(), word == "pass" ? InputQueue::Click::Pass : InputQueue::Click::Drop);
        } else if (word.starts_with("hold")) {
            auto const count = word.size() > 4 ? number(4) : 1;
            for (int index = 0; index < count; ++index)
                EXPECT_EQ(queue.click(), InputQueue::Click::Hold);
        } else if (word == "gone") {
            queue.drop_all();
        } else if (word == "frame") {
            queue.forget_pending();
        } else if (word.starts_with('t')) {
            auto const count = word.size() > 1 ? number(1) : 1;
            for (int index = 0; index < count; ++index)
                queue.key_taken();
        } else if (word.starts_with('K')) {
            EXPECT_FALSE(queue.key_given(key(number(1))));
        } else if (word.starts_with('b')) {
            queue.key_handed_back(key(number(1)));
        } else if (word.starts_with('k')) {
            auto const dash = word.find('-');
            auto const first = number(1);
            auto const last = dash == std::string::npos ? first : std::stoi(word.substr(dash + 1));
            for (int index = first; index <= last; ++index)
                EXPECT_TRUE(queue.key_given(key(index)));
        } else {
            FAIL() << "no such step";
        }
    }
}

TEST(InputQueue, AClickWaitsForExactlyTheKeysGivenBeforeIt)
{
    struct Case {
        char const* name;
        char const* steps;
    };
    for (auto const& [name, steps] :
        {
            Case { "no key on its way: the click passes", "pass k1 t pass" },
            Case { "two keys on their way: held until the page took both", "k1 k2 hold ready0 t ready0 t ready1 pass" },
            Case { "a Shift handed back after the page took it is not counted again", "k1 t b1 pass pending0" },
            Case { "a key pressed again in the same millisecond is a key of its own",
                "k1 t b1 k101 hold ready0 b1 ready0 t ready1" },
            Case { "keys alike on their way are each waited for",
                "k1 k2 k101 k102 hold t t b2 ready0 t b101 ready0 t ready1" },
            Case { "keys typed after a held click do not hold it longer",
                "k1 hold k2 k3 t ready1 pending2 hold t t ready1" },
            Case { "clicks in a row go in their order, each after its own keys", "k1 hold k2 hold t ready1 t ready1" },
            Case { "a key the page never told of, handed back, frees what waited behind it",
                "k1 k2 hold t ready0 pending1 b2 ready1 pending0" },
            Case { "of keys alike the page never told of, the earliest is the one handed back",
                "k1 k2 k101 hold b1 pending2 ready0 t t ready1" },
            Case { "a key handed back long after the page took it changes nothing",
                "k1-41 t40 b1 pending1 hold t ready1" },
            Case { "a key the view made up, told of without being given, counts nothing", "t t k1 hold t ready1" },
            Case { "a new document drops the held clicks", "k1 k2 hold2 gone ready0 pending0 b1 b2 pass" },
            Case { "a frame that went with the keyboard lets the clicks go", "k1 hold frame ready1 b1 pending0 pass" },
            Case { "more clicks than are held at once are dropped", "k1 hold32 drop t ready32 pass" },
            Case { "a page behind by too many keys drops its clicks and counts again",
                "k1-99 k1-99 k1-99 k1-99 k1-99 k1-17 hold K18 ready0 pending1 t pass" },
        }) {
        SCOPED_TRACE(name);
        run(steps);
    }
}

}
