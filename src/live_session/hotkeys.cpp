/*
 * Turns a typed combination such as "CTRL+SHIFT+F5" into key codes and has them pressed.
 * simulate_tiktok_hotkey_body splits the text, converts every piece and only then calls the
 * presser it was given. The presser from platform_key_presser starts a program with the codes as
 * decimal arguments, the form that press_keys_command reads back before it presses the keys. Codes
 * keep the typed order all the way. hotkey_key_script writes the same kind of key press as a
 * PowerShell script.
 */
#include "live_session/hotkeys.hpp"

#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "platform/key_press.hpp"

#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utility>

namespace vanto::live_session {

namespace {

// Windows virtual-key codes. Names must be in capitals, since parse_hotkey_key compares them with
// upper-cased input; several spellings may share a code.
constexpr std::pair<std::string_view, std::uint8_t> NAMED_KEYS[] = {
    { "BKSP", 8 },
    { "BACKSPACE", 8 },
    { "TAB", 9 },
    { "ENTER", 13 },
    { "SHIFT", 16 },
    { "CTRL", 17 },
    { "CONTROL", 17 },
    { "ALT", 18 },
    { "ESC", 27 },
    { "ESCAPE", 27 },
    { "SPACE", 32 },
    { "PGUP", 33 },
    { "PGDN", 34 },
    { "END", 35 },
    { "HOME", 36 },
    { "LEFT", 37 },
    { "UP", 38 },
    { "RIGHT", 39 },
    { "DOWN", 40 },
    { "DEL", 46 },
    { "DELETE", 46 },
    { "WIN", 91 },
    { "META", 91 },
    { "WINDOWS", 91 },
};

// The number after "F" read as an unsigned 8-bit decimal (optional "+", leading zeros).
std::optional<unsigned> function_key_number(std::string_view digits)
{
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char digit : digits) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
        // Checked after each digit, so the value never exceeds 2559 and long input cannot
        // overflow. "005" still reads as 5.
        if (value > 255)
            return std::nullopt;
    }
    return value;
}

}

Result<std::uint8_t> parse_hotkey_key(std::string_view key_name)
{
    auto name = trim_white_space(key_name);
    auto upper = to_uppercase_full(name);
    // For digits and capital letters the virtual-key code equals the ASCII code, so "c" gives 67.
    if (upper.size() == 1 && ((upper[0] >= '0' && upper[0] <= '9') || (upper[0] >= 'A' && upper[0] <= 'Z')))
        return static_cast<std::uint8_t>(upper[0]);
    // A lone "F" was taken as a letter above. F1 gives 112 and F24 gives 135; "F25" goes on to the
    // table and fails there.
    if (upper.size() > 1 && upper[0] == 'F') {
        if (auto number = function_key_number(std::string_view(upper).substr(1));
            number && *number >= 1 && *number <= 24)
            return static_cast<std::uint8_t>(111 + *number);
    }
    for (auto const& [named, code] : NAMED_KEYS) {
        if (named == upper)
            return code;
    }
    // The error quotes the name as typed, trimmed but not upper-cased.
    return fail_message(UNSUPPORTED_HOTKEY_KEY_TEXT + std::string(name));
}

std::vector<std::string> split_hotkey_parts(std::string_view text) { return split_and_trim(text, '+'); }

Result<std::vector<std::uint8_t>> collect_hotkey_key_codes(std::vector<std::string> const& pieces)
{
    std::vector<std::uint8_t> codes;
    codes.reserve(pieces.size());
    // One unknown name fails the whole combination, so no part of it is pressed. "ctrl+c" gives
    // 17, 67.
    for (auto const& piece : pieces)
        codes.push_back(TRY(parse_hotkey_key(piece)));
    return codes;
}

std::string hotkey_key_script(std::vector<std::uint8_t> const& codes)
{
    // Doubled braces come out of fmt as single ones, and the codes fill the one placeholder, as in
    // "@(17,67)". The script presses in order, waits 35 ms and releases in reverse (flag 2 is key
    // up), so a modifier typed first is held until the end.
    return fmt::format(
        "\n"
        "Add-Type -TypeDefinition @\"\n"
        "using System;\n"
        "using System.Runtime.InteropServices;\n"
        "public static class VantoKeyboard {{\n"
        "  [DllImport(\"user32.dll\")]\n"
        "  public static extern void keybd_event(byte bVk, byte bScan, uint dwFlags, UIntPtr dwExtraInfo);\n"
        "}}\n"
        "\"@\n"
        "$keys = @({})\n"
        "foreach ($key in $keys) {{ [VantoKeyboard]::keybd_event([byte]$key, 0, 0, [UIntPtr]::Zero) }}\n"
        "Start-Sleep -Milliseconds 35\n"
        "for ($index = $keys.Length - 1; $index -ge 0; $index--) {{ [VantoKeyboard]::keybd_event([byte]$keys[$index], "
        "0, 2, [UIntPtr]::Zero) }}\n",
        fmt::join(codes, ","));
}

KeyPresser platform_key_presser(std::filesystem::path program, std::stop_token stop, std::chrono::milliseconds wait)
{
    // The lambda owns the path and the stop token, so it can outlive this call. `wait` limits each
    // press separately.
    return [program = std::move(program), stop = std::move(stop), wait](
               std::vector<std::uint8_t> const& codes) -> Result<void> {
        std::vector<std::string> argv { program.string(), std::string(PRESS_KEYS_ARGUMENT) };
        for (auto code : codes)
            argv.push_back(std::to_string(code));
        auto outcome = run_child_process(argv, { .time_limit = wait, .stop = stop });
        // A stop can come back as an error or as an outcome; both are given the same text.
        if (!outcome && outcome.error().is(AppError::Reason::Stopped))
            return fail_message(KEY_PRESSER_STOPPED_TEXT);
        if (!outcome)
            return fail(outcome.error());
        using End = ChildProcessOutcome::End;
        if (outcome->end == End::Stopped)
            return fail_message(KEY_PRESSER_STOPPED_TEXT);
        if (outcome->end == End::TimedOut)
            return fail_message(KEY_PRESSER_TIMEOUT_TEXT);
        // Success needs a normal exit with code 0; everything below is a failure.
        if (outcome->end == End::Exited && outcome->exit_code == 0)
            return {};
        // What the child wrote to standard error becomes the message, which is how the reason
        // printed by press_keys_command gets through. With nothing written, an exit code of 1
        // reads "Key presser failed (exit code 1)."
        auto reason = trim_white_space(outcome->standard_error);
        if (reason.empty())
            return fail_message(fmt::format("Key presser failed ({}).",
                outcome->end == End::Signalled ? fmt::format("signal {}", outcome->signal)
                                               : fmt::format("exit code {}", outcome->exit_code)));
        return fail_message(std::string(reason));
    };
}

int press_keys_command(std::vector<std::string_view> const& codes)
{
    std::vector<std::uint8_t> parsed;
    // All arguments are read before a key is pressed, so a bad one leaves the keyboard untouched.
    for (auto text : codes) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number up to 255: "17x" stops short of the end, and "+17" or an
        // overflowing value is an error. Exit code 2 marks a bad argument, 1 a failed press.
        if (error != std::errc() || end != text.data() + text.size() || value > 255) {
            (void)std::fputs(fmt::format("Not a key code: {}\n", text).c_str(), stderr);
            return 2;
        }
        parsed.push_back(static_cast<std::uint8_t>(value));
    }
    auto pressed = platform::press_virtual_keys(parsed);
    if (!pressed) {
        (void)std::fputs(fmt::format("{}\n", pressed.error().text()).c_str(), stderr);
        return 1;
    }
    return 0;
}

Result<Json> simulate_tiktok_hotkey_body(std::string_view hotkey, KeyPresser const& presser)
{
    if (trim_white_space(hotkey).empty())
        return fail_message(HOTKEY_EMPTY_TEXT);
    auto pieces = split_hotkey_parts(hotkey);
    // Keeps the presser from being called without codes.
    if (pieces.empty())
        return fail_message(HOTKEY_EMPTY_TEXT);
    auto codes = TRY(collect_hotkey_key_codes(pieces));
    // A presser failure is passed on as it is; `ok` is answered only after the press succeeded.
    TRY(presser(codes));
    return Json { { "ok", true } };
}

}
