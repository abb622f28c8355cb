#pragma once

// The order of a window's input: a click reaches the page after exactly the keys the view was
// given before it. The web view sends its page one key at a time, each once the page is done
// with the one before, but a click at once; the page tells of each key it takes. A click waits
// while a key given before it is still on its way and the page goes on taking keys, and waits
// for nothing when none is. A count that cannot come back lets the clicks go on in their order:
// only a document that is gone loses the clicks aimed at it. This is the count behind it, apart
// from the toolkit's events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace vanto {

// A key event as the toolkit gave it. The view hands a key its page did not use (a Shift, most
// key releases) back to the toolkit once the page is done with it, and the same event passes
// the view once more. Under load the display stamps keys typed in a burst with the same time, so
// these fields alone do not tell a new key from one handed back: the toolkit's glue does.
struct KeyEventId {
    int type = 0;
    std::uint32_t time = 0;
    std::uint32_t keycode = 0;
    std::uint32_t keyval = 0;

    bool operator==(KeyEventId const&) const = default;
};

// How an input method puts back a key it kept and then let go. Its module may see the key before
// the view (a key snooper, which then keeps the original from the view) or only inside it, so the
// view is given one key or both. The view gives its page a key press each time (the original as
// the method's, the copy as the key), but a key release only once the method let it go.
enum class PutBackCopy {
    // IBus and fcitx mark their copy with a state bit of their own.
    Marked,
    // XIM's copy is the same event again.
    Identical,
};

// Numbers each key that comes from the display, giving a copy its original's number.
class KeyNumbers {
public:
    // The state bit IBus and fcitx set on a key they put back.
    static constexpr std::uint32_t PUT_BACK_STATE = 1U << 25;
    // Originals remembered for their copies: a copy comes back within a few keys, and one that
    // never comes (a key the method used) must not hold a later key alike.
    static constexpr std::size_t REMEMBERED_ORIGINALS = 16;

    // The number of a key with `state` that came now, under an input method whose copies are `copies`.
    std::uint64_t number_of(KeyEventId const& key, std::uint32_t state, PutBackCopy copies);

private:
    struct Original {
        KeyEventId key;
        std::uint32_t state = 0;
        std::uint64_t number = 0;
    };

    std::uint64_t m_numbered = 0;
    std::deque<Original> m_originals;
};

class InputQueue {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Keys given to the view that its page has not taken yet; past this the count is given up.
    static constexpr std::size_t PENDING_KEYS_LIMIT = 512;
    // Clicks held at once; past this the count is given up.
    static constexpr std::size_t HELD_CLICKS_LIMIT = 32;
    // While clicks are held, the longest the page may take no key before the count is given up
    // and they go on: a page taking keys takes the next well within it, and a count that missed
    // a key would otherwise hold every later click.
    static constexpr std::chrono::milliseconds TAKE_LIMIT { 2000 };

    enum class Click { Pass, Hold };

    explicit InputQueue(Clock clock = &std::chrono::steady_clock::now);

    // A key came to the view. With `once`, its number (KeyNumbers) for a key the page is told of
    // the first time only (a release): one whose number was counted already changes nothing.
    // False when it found the page behind by PENDING_KEYS_LIMIT keys: the count was given up.
    bool key_given(KeyEventId const& key, std::optional<std::uint64_t> once = std::nullopt);
    // The view handed `key` back. Beside the key the page took last, it is one the page never
    // told of (an input method may keep a key from the page): the view is done with it and with
    // every key before it. Of keys alike, the earliest.
    void key_handed_back(KeyEventId const& key);
    // The page took the next key given to it. A key the view made up itself (an input method's
    // text) is told of without being given, and changes nothing.
    void key_taken();
    // What to do with a click (a button press or release) that came to the view now; one that
    // is held counts from here. A click past HELD_CLICKS_LIMIT gives the count up and passes
    // once the held ones went (ready()).
    Click click();
    // How many of the held clicks, from the first, no key still waits before: they are no
    // longer held and go to the view now, in their order. All of them once the page took no key
    // for TAKE_LIMIT while they waited.
    std::size_t ready();
    // When ready() gives the held clicks up to the page, unless a key is taken before; none
    // while no click waits for a key.
    std::optional<std::chrono::steady_clock::time_point> give_up_at() const;
    // The document that was given the keys and clicks is gone (a new document, the web process
    // gone): the held clicks are dropped, never handed to what comes next.
    void drop_all();
    // A frame's document that had the keyboard went: no key given so far will be told of.
    void forget_pending();

    std::size_t pending() const { return m_pending.size(); }
    std::size_t held() const { return m_held.size(); }

private:
    struct PendingKey {
        KeyEventId key;
        // The key's place among all keys given.
        std::uint64_t number = 0;
    };

    Clock m_clock;
    std::uint64_t m_keys_given = 0;
    std::uint64_t m_last_once = 0;
    std::deque<PendingKey> m_pending;
    std::optional<KeyEventId> m_last_taken;
    // For each held click, the number of the last key given before it.
    std::deque<std::uint64_t> m_held;
    // Since when the held clicks wait for the page's next key.
    std::chrono::steady_clock::time_point m_waiting_since;
};

}
