// The order of a window's input: a click waits for exactly the keys the view was given before
// it, whatever the view hands back or an input method puts back, while the page goes on taking
// keys, however many keys the display stamps with the same time; a count that cannot come back
// lets the clicks go on in their order.
#include "platform/shell/input_queue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

namespace {

using vanto::InputQueue;
using vanto::KeyEventId;
using vanto::KeyNumbers;
using vanto::PutBackCopy;

constexpr int KEY_PRESS = 8;

constexpr int KEY_RELEASE = 9;

// Key N: keys 1 to 99 have times and key codes of their own; key 100 + N is key N again, pressed
// in the same millisecond (a burst the display stamped at once).
KeyEventId key(int number, int type = KEY_PRESS)
{
    auto const base = static_cast<std::uint32_t>(number % 100);
    return { type, 1000 + base, base, 0 };
}

// Runs `steps`, words apart, on a new queue under an input method that puts keys back as `copies`:
//   kN       key N comes from the display to the view; kA-B keys A to B
//   KN       key N comes and finds the page behind by too many keys
//   sN       key N comes from the display and an input method's key snooper keeps it from the view
//   cN       the input method puts key N back and the view is given the copy
//   kNr, sNr, cNr   the same with key N's release
//   bN       the view hands key N back
//   t, tN    the page took the next key (N times)
//   pass, hold, holdN   a click and what becomes of it (holdN: N clicks, each held)
//   wN       N milliseconds pass
//   atN, at- the held clicks are given up N milliseconds after the start, or no time is set
//   readyN   N held clicks may go now
//   pendingN N keys are still on their way
//   gone     the document went (new document, web process gone, page hung)
//   frame    a frame's document that had the keyboard went
void run(std::string const& steps, PutBackCopy copies = PutBackCopy::Marked)
{
    auto const start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    auto now = start;
    InputQueue queue([&] { return now; });
    KeyNumbers numbers;
    // A press is told of each time the view is given it, a release once.
    auto released = false;
    auto const given = [&](int number, std::uint32_t state) {
        auto const event = key(number, released ? KEY_RELEASE : KEY_PRESS);
        auto const once = numbers.number_of(event, state, copies);
        return queue.key_given(event, released ? std::optional(once) : std::nullopt);
    };
    std::istringstream words(steps);
    std::string word;
    while (words >> word) {
        SCOPED_TRACE(word);
        released = word.size() > 1 && word.ends_with('r');
        if (released)
            word.pop_back();
        auto const number = [&](std::size_t from) { return std::stoi(word.substr(from)); };
        if (word == "at-") {
            EXPECT_FALSE(queue.give_up_at());
        } else if (word.starts_with("at")) {
            EXPECT_EQ(queue.give_up_at(), start + std::chrono::milliseconds(number(2)));
        } else if (word.starts_with('w')) {
            now += std::chrono::milliseconds(number(1));
        } else if (word.starts_with('s')) {
            numbers.number_of(key(number(1), released ? KEY_RELEASE : KEY_PRESS), 0, copies);
        } else if (word.starts_with('c')) {
            EXPECT_TRUE(given(number(1), copies == PutBackCopy::Marked ? KeyNumbers::PUT_BACK_STATE : 0));
        } else if (word.starts_with("ready")) {
            EXPECT_EQ(queue.ready(), static_cast<std::size_t>(number(5)));
        } else if (word.starts_with("pending")) {
            EXPECT_EQ(queue.pending(), static_cast<std::size_t>(number(7)));
        } else if (word == "pass") {
            EXPECT_EQ(queue.click(), InputQueue::Click::Pass);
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
            EXPECT_FALSE(given(number(1), 0));
        } else if (word.starts_with('b')) {
            queue.key_handed_back(key(number(1)));
        } else if (word.starts_with('k')) {
            auto const dash = word.find('-');
            auto const first = number(1);
            auto const last = dash == std::string::npos ? first : std::stoi(word.substr(dash + 1));
            for (int index = first; index <= last; ++index)
                EXPECT_TRUE(given(index, 0));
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
            Case { "more clicks than are held at once give the count up and go in their order",
                "k1 hold32 pass pending0 ready32 pass" },
            Case { "a page behind by too many keys gives the count up and its clicks go",
                "k1-99 k1-99 k1-99 k1-99 k1-99 k1-17 hold K18 pending1 ready1 t pass" },
        }) {
        SCOPED_TRACE(name);
        run(steps);
    }
}

TEST(InputQueue, HeldClicksGoOnInTheirOrderWhenThePageTakesNoKeyForAWhile)
{
    struct Case {
        char const* name;
        char const* steps;
    };
    for (auto const& [name, steps] : {
             Case { "no click held: nothing to give up", "k1 at- w5000 at- hold at7000" },
             Case { "held past the limit with no key taken, the clicks go",
                 "k1 hold2 at2000 w1999 ready0 w1 ready2 pending0 at- pass" },
             Case { "each key taken starts the wait again",
                 "k1 k2 k3 hold w1500 t at3500 w1500 ready0 t w1999 ready0 w1 ready1 pass" },
             Case { "keys typed after the held clicks are not waited for once given up",
                 "k1 hold k2 hold w2000 ready2 pending0 k3 hold t ready1" },
             Case { "clicks held after a give-up wait for their own keys again",
                 "k1 hold w2000 ready1 k2 hold at4000 t ready1" },
             Case { "a document gone still drops what waits, given up or not",
                 "k1 hold2 w1000 gone ready0 at- w5000 ready0 pass" },
         }) {
        SCOPED_TRACE(name);
        run(steps);
    }
}

// IBus and fcitx put a key they let go back with a mark, XIM as it was; with its key snooper on
// the method keeps the original from the view, with it off the view is given both.
TEST(InputQueue, AKeyAnInputMethodPutsBackCountsAsOftenAsThePageIsGivenIt)
{
    struct Case {
        char const* name;
        PutBackCopy copies;
        char const* steps;
    };
    for (auto const& [name, copies, steps] : {
             Case { "marked copies beside their originals: the press twice, the release once", PutBackCopy::Marked,
                 "k1 k1r c1 c1r pending3 hold t t ready0 t ready1 pass" },
             Case { "marked copies, their originals kept from the view", PutBackCopy::Marked,
                 "s1 s1r c1 c1r pending2 hold t ready0 t ready1 pass" },
             Case { "marked releases put back after later originals", PutBackCopy::Marked,
                 "k1r k2r c1r k3r c2r c3r pending3 hold t t ready0 t ready1" },
             Case { "releases alike in one millisecond without a mark are releases of their own", PutBackCopy::Marked,
                 "k1r k101r k1r pending3 c1r c101r c1r pending3" },
             Case { "a method that answers at once puts nothing back", PutBackCopy::Marked,
                 "k1 k1r k2 pending3 hold t t ready0 t ready1" },
             Case { "XIM's copies beside their originals", PutBackCopy::Identical,
                 "k1 k1r c1 c1r k2 c2 pending5 hold t4 ready0 t ready1" },
             Case { "a release alike typed again before XIM's copy still counts", PutBackCopy::Identical,
                 "k1r k101r c1r c101r pending2 hold t ready0 t ready1" },
         }) {
        SCOPED_TRACE(name);
        run(steps, copies);
    }
}

}
