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
using vanto::KeyAction;
using vanto::KeyEventId;

constexpr int KEY_PRESS = 8;

constexpr int KEY_RELEASE = 9;

// Key N: keys 1 to 99 have times and key codes of their own; key 100 + N is key N again, pressed
// in the same millisecond (a burst the display stamped at once).
KeyEventId key(int number, int type = KEY_PRESS)
{
    auto const base = static_cast<std::uint32_t>(number % 100);
    return { type, 1000 + base, base, 0 };
}

// Runs `steps`, words apart, on a new queue:
//   kN       key N is pressed and comes to the view; kA-B keys A to B; kNr key N let go
//   cN, cNr  an input method puts back its copy of key N's press or release, which comes to the view
//   mN, mNr  an input method takes key N's press or release before the view
//   pN, pNr  the method puts it back (its copy comes to the view next, as cN)
//   dN, dNr  key N comes from the display unmarked, before the method or the view see it
//   KN       key N comes and finds the page behind by too many keys
//   bN       the view hands key N back
//   t, tN    the page took the next key press (N times); u, uN the next key release
//   pass, hold, holdN   a click and what becomes of it (holdN: N clicks, each held)
//   wN       N milliseconds pass
//   atN, at- the held clicks are given up N milliseconds after the start, or no time is set
//   readyN   N held clicks may go now
//   pendingN N keys are still on their way
//   gone     the document went (new document, web process gone)
//   frame    a frame's document that had the keyboard went
void run(std::string const& steps, InputQueue::CopyMark copy_mark = InputQueue::CopyMark::StateBit)
{
    auto const start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    auto now = start;
    InputQueue queue([&] { return now; }, InputQueue::TAKE_LIMIT, copy_mark);
    std::istringstream words(steps);
    std::string word;
    while (words >> word) {
        SCOPED_TRACE(word);
        auto const action = word.size() > 1 && word.ends_with('r') ? KeyAction::Release : KeyAction::Press;
        if (action == KeyAction::Release)
            word.pop_back();
        auto const event
            = [&](int number) { return key(number, action == KeyAction::Release ? KEY_RELEASE : KEY_PRESS); };
        auto const number = [&](std::size_t from) { return std::stoi(word.substr(from)); };
        auto const times = [&] { return word.size() > 1 ? number(1) : 1; };
        if (word == "at-") {
            EXPECT_FALSE(queue.give_up_at());
        } else if (word.starts_with("at")) {
            EXPECT_EQ(queue.give_up_at(), start + std::chrono::milliseconds(number(2)));
        } else if (word.starts_with('w')) {
            now += std::chrono::milliseconds(number(1));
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
        } else if (word.starts_with('t') || word.starts_with('u')) {
            auto const taken = word.starts_with('t') ? KeyAction::Press : KeyAction::Release;
            for (int index = 0; index < times(); ++index)
                queue.key_taken(taken);
        } else if (word.starts_with('d')) {
            queue.key_from_display(event(number(1)), 0);
        } else if (word.starts_with('m')) {
            queue.key_to_method(event(number(1)));
        } else if (word.starts_with('p') && !word.starts_with("pending") && word != "pass") {
            queue.key_put_back(event(number(1)));
        } else if (word.starts_with('K')) {
            EXPECT_FALSE(queue.key_given(event(number(1)), action));
        } else if (word.starts_with('b')) {
            queue.key_handed_back(event(number(1)));
        } else if (word.starts_with('k') || word.starts_with('c')) {
            auto const dash = word.find('-');
            auto const first = number(1);
            auto const last = dash == std::string::npos ? first : std::stoi(word.substr(dash + 1));
            for (int index = first; index <= last; ++index)
                EXPECT_TRUE(queue.key_given(event(index), action));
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

// An input method keeps each key from the page and puts a copy back (IBus and fcitx mark it, XIM
// does not): with the method's key snooper on, the view is given only the copy; with it off, both.
// The view hands the page the original's or the copy's press and release, as the method answered.
TEST(InputQueue, AKeyAnInputMethodPutsBackIsWaitedForOnce)
{
    struct Case {
        char const* name;
        char const* steps;
    };
    for (auto const& [name, steps] : {
             Case { "snooper on: only the copies come, each told of", "c1 c1r hold t ready0 u ready1 pass" },
             Case { "snooper off: the original release and the copies are told of",
                 "k1 k1r c1 c1r hold u ready0 pending2 t ready0 u ready1 pending0 pass" },
             Case { "snooper off: the original press and the copies are told of",
                 "k1 k1r c1 c1r hold t ready0 t ready0 u ready1 pass" },
             Case { "snooper off, keys typed on while the copies come back",
                 "k1 k1r k2 c1 k2r c1r c2 c2r hold u t ready0 u t ready0 u ready1 pass" },
             Case { "a Shift held over a key, put back after it",
                 "k1 k2 k2r k1r c1 c2 c2r c1r hold t4 u ready0 u ready1" },
         }) {
        SCOPED_TRACE(name);
        run(steps);
    }
}

// IBus and fcitx put a key back a moment after the display gave it: a click that came before the
// copy waits for it, once the method was seen to put keys back.
TEST(InputQueue, AClickWaitsForTheKeysAnInputMethodStillHolds)
{
    struct Case {
        char const* name;
        char const* steps;
    };
    for (auto const& [name, steps] : {
             Case { "a method that has put nothing back answers at once", "m1 k1 pending1 hold t ready1 pass" },
             Case { "snooper off: the page told of the original, the click waits for the copy",
                 "p9 m1 k1 m1r k1r hold u ready0 p1 c1 p1r c1r t ready0 u ready1 pass" },
             Case { "snooper on: only the copies come", "p9 m1 m1r hold ready0 p1 c1 p1r c1r t ready0 u ready1 pass" },
             Case { "a key the method used itself is not waited for once a later one came back",
                 "p9 m1 m2 hold p2 c2 pending1 t ready1 pass" },
             Case { "a key the method keeps lets the click go when nothing moves for a while",
                 "p9 m1 hold w1999 ready0 w1 ready1 pass" },
             Case { "a document gone drops the click waiting for the method", "p9 m1 hold gone ready0 pass" },
         }) {
        SCOPED_TRACE(name);
        run(steps);
    }
}

// XIM's module marks nothing: its copy of a key it kept is the same event again, which the
// display gives a second time. The click waits for that copy as for a marked one.
TEST(InputQueue, UnderXimTheSecondOfTwoKeysAlikeIsTheCopy)
{
    struct Case {
        char const* name;
        char const* steps;
    };
    for (auto const& [name, steps] : {
             Case { "before any copy came, nothing is waited for", "d1 pending0 pass" },
             Case { "a click waits for the copy the method still holds",
                 "d9 d9 d1 k1 d1r k1r hold u ready0 d1 c1 d1r c1r t ready0 u ready1 pass" },
             Case { "a key the method keeps lets the click go when nothing moves for a while",
                 "d9 d9 d1 hold w1999 ready0 w1 ready1 pass" },
             Case { "a document gone drops the click waiting for the method", "d9 d9 d1 hold gone ready0 pass" },
         }) {
        SCOPED_TRACE(name);
        run(steps, InputQueue::CopyMark::SameEvent);
    }
}

}
