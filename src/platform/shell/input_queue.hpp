#pragma once

// The order of a window's input: a click reaches the page after exactly the keys the view was
// given before it. The web view sends its page one key at a time, each once the page is done
// with the one before, but a click at once; the page tells of each key it takes. A click waits
// while a key given before it is still on its way, however slowly a busy page takes keys, and
// waits for nothing when none is. This is the count behind it, apart from the toolkit's events.

#include <cstddef>
#include <cstdint>
#include <deque>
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

class InputQueue {
public:
    // Keys given to the view that its page has not taken yet; a page behind by this many is
    // taken for hung, and the count starts again.
    static constexpr std::size_t PENDING_KEYS_LIMIT = 512;
    // Clicks held at once; more are dropped, as the page takes nothing.
    static constexpr std::size_t HELD_CLICKS_LIMIT = 32;

    enum class Click { Pass, Hold, Drop };

    // A new key came to the view. False when it found the page behind by PENDING_KEYS_LIMIT
    // keys, taken for hung: the held clicks are dropped.
    bool key_given(KeyEventId const& key);
    // The view handed `key` back. Beside the key the page took last, it is one the page never
    // told of (an input method may keep a key from the page): the view is done with it and with
    // every key before it. Of keys alike, the earliest.
    void key_handed_back(KeyEventId const& key);
    // The page took the next key given to it. A key the view made up itself (an input method's
    // text) is told of without being given, and changes nothing.
    void key_taken();
    // What to do with a click (a button press or release) that came to the view now; one that
    // is held counts from here.
    Click click();
    // How many of the held clicks, from the first, no key still waits before: they are no
    // longer held and go to the view now, in their order.
    std::size_t ready();
    // The document that was given the keys takes no more (a new document, the web process
    // gone, the page hung): the held clicks are dropped, never handed to what comes next.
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

    std::uint64_t m_keys_given = 0;
    std::deque<PendingKey> m_pending;
    std::optional<KeyEventId> m_last_taken;
    // For each held click, the number of the last key given before it.
    std::deque<std::uint64_t> m_held;
};

}
