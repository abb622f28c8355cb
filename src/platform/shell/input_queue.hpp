#pragma once

// The order of a window's input: a click reaches the page after exactly the keys the view was
// given before it. The web view sends its page one key at a time, each once the page is done
// with the one before, but a click at once; the page tells of each key it takes, pressed or let go. A click waits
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

// Whether a key event presses or lets go of its key: the page tells which it took.
enum class KeyAction { Press, Release };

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
    // The state bit with which IBus and fcitx mark a key they put back.
    static constexpr std::uint32_t PUT_BACK_STATE = 1U << 25;

    enum class Click { Pass, Hold };
    // How an input method's copy of a key it kept is told from the key itself: IBus's and fcitx's
    // modules mark it with PUT_BACK_STATE; XIM's copy is the same event again.
    enum class CopyMark { StateBit, SameEvent };

    // `take_limit` is TAKE_LIMIT but in tests that must see a held click outlast it.
    explicit InputQueue(Clock clock = &std::chrono::steady_clock::now,
        std::chrono::milliseconds take_limit = TAKE_LIMIT, CopyMark copy_mark = CopyMark::StateBit);

    // A key came to the view. False when it found the page behind by PENDING_KEYS_LIMIT keys: the
    // count was given up.
    bool key_given(KeyEventId const& key, KeyAction action);
    // The view handed `key` back. Beside the key the page took last, it is one the page never
    // told of (an input method may keep a key from the page): the view is done with it and with
    // every key before it. Of keys alike, the earliest.
    void key_handed_back(KeyEventId const& key);
    // An input method that puts keys back (marked with PUT_BACK_STATE) took a key from the display
    // before the view: until it puts the key back, a click waits for it as for a key given.
    // Nothing while the method has put no key back yet, as one that answers at once never does.
    void key_to_method(KeyEventId const& key);
    // The method put `key` back: the next key given is its copy, in the original's place. Keys
    // the method took before it and did not put back it used itself.
    void key_put_back(KeyEventId const& key);
    // A key came from the display, before the toolkit hands it to an input method or the view:
    // the method's copy of a key it kept (key_put_back) or a key it may keep (key_to_method), told
    // apart by the module's CopyMark. Under XIM, of two events alike the second is the copy.
    void key_from_display(KeyEventId const& key, std::uint32_t state);
    // The page took the next key given to it that does `action`. An input method may keep a key
    // from the page and put a copy of it back, which the view is given too: the view hands the
    // page one of them, and which depends on the method and the key. The page takes keys in the
    // order the view was given them, so those of the other action before the one taken will
    // never be told of. A key the view made up itself (an input method's text) is told of
    // without being given, and changes nothing.
    void key_taken(KeyAction action);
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

    std::size_t pending() const { return m_pending.size() + m_with_method.size(); }
    std::size_t held() const { return m_held.size(); }

private:
    struct PendingKey {
        KeyEventId key;
        KeyAction action = KeyAction::Press;
        // The key's place among all keys given.
        std::uint64_t number = 0;
    };

    Clock m_clock;
    std::chrono::milliseconds m_take_limit;
    CopyMark m_copy_mark;
    // Under XIM, the keys from the display whose copy has not come yet.
    std::deque<KeyEventId> m_without_copy;
    std::uint64_t m_keys_given = 0;
    std::deque<PendingKey> m_pending;
    // Keys an input method took and has not put back, and whether it puts keys back at all.
    std::deque<PendingKey> m_with_method;
    bool m_method_puts_back = false;
    // The place of the key whose copy comes next.
    std::optional<std::uint64_t> m_copy_number;
    std::optional<KeyEventId> m_last_taken;
    // For each held click, the number of the last key given before it.
    std::deque<std::uint64_t> m_held;
    // Since when the held clicks wait for the page's next key.
    std::chrono::steady_clock::time_point m_waiting_since;
};

}
