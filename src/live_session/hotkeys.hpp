#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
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

// The argument that makes the program a key presser: `<program> --press-keys CODE...` presses
// the decimal virtual-key codes (XTest on X11) and says why it could not on standard error.
inline constexpr std::string_view PRESS_KEYS_ARGUMENT = "--press-keys";

// The platform's presser: each press runs in a process of its own (`program` with
// PRESS_KEYS_ARGUMENT), as the keys were once pressed by a PowerShell child. A display that
// stops answering then holds no thread of the application: the press is killed when `wait`
// passes or `stop` is requested, whatever X is doing.
KeyPresser platform_key_presser(
    std::filesystem::path program, std::stop_token stop, std::chrono::milliseconds wait = KEY_PRESSER_WAIT);

// The key presser's process: presses the codes (decimal, 0..255) and answers its exit status:
// 0 pressed, 1 not (the reason written to standard error), 2 a code it cannot read.
int press_keys_command(std::vector<std::string_view> const& codes);

// {"ok": true} after the keys were pressed, or the error text's error.
Result<Json> simulate_tiktok_hotkey_body(std::string_view hotkey, KeyPresser const& presser);

}
