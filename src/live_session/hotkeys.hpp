#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "common/thread_group.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::live_session {

inline constexpr char const* HOTKEY_EMPTY_TEXT = "TikTok hotkey is empty.";
inline constexpr char const* UNSUPPORTED_HOTKEY_KEY_TEXT = "Unsupported TikTok hotkey key: ";

// The Windows virtual-key code of one key name (trimmed, upper-cased), or the
// "Unsupported TikTok hotkey key: <name>" error.
Result<std::uint8_t> parse_hotkey_key(std::string_view key_name);

// The parts of a hotkey text: split at every "+", each trimmed of white space, empty ones
// dropped ("ctrl + shift++a" gives ctrl, shift, a).
std::vector<std::string> split_hotkey_parts(std::string_view text);

// The codes of the pieces in order; the first unsupported piece ends it with its error.
Result<std::vector<std::uint8_t>> collect_hotkey_key_codes(std::vector<std::string> const& pieces);

// The PowerShell command text that presses the codes through user32's keybd_event: all down
// in order, 35 ms, all up in reverse. What runs on Windows; kept as the one source of truth
// for the press sequence.
std::string hotkey_key_script(std::vector<std::uint8_t> const& codes);

// Presses the codes (down in order, 35 ms, up in reverse). Only numeric codes reach it.
using KeyPresser = std::function<Result<void>(std::vector<std::uint8_t> const& codes)>;

inline constexpr std::chrono::seconds KEY_PRESSER_WAIT { 10 };
inline constexpr char const* KEY_PRESSER_TIMEOUT_TEXT = "Key presser did not finish within 10 seconds.";

inline constexpr char const* KEY_PRESSER_STOPPED_TEXT = "Key presser is not available while the application ends.";

// The platform's presser (XTest on X11), waited for at most `wait`. Each press runs on a
// thread of `presses`, which outlives a press that did not finish in time and joins it when
// the application ends.
KeyPresser platform_key_presser(ThreadGroup& presses, std::chrono::milliseconds wait = KEY_PRESSER_WAIT);

// {"ok": true} after the keys were pressed, or the error text's error.
Result<Json> simulate_tiktok_hotkey_body(std::string_view hotkey, KeyPresser const& presser);

}
