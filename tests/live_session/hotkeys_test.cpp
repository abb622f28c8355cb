#include "live_session/hotkeys.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(Hotkeys, KeyNames)
{
    struct Case {
        char const* name;
        int code;
    };
    // Function keys run from 112 for F1, so F24 is 135, and "F05" and "f+5" both read as 5 and
    // give 116. A lone "F" is the letter. The long s counts as S because its upper-case form is S.
    std::vector<Case> cases {
        { "a", 65 },
        { "1", 49 },
        { "Win", 91 },
        { "meta", 91 },
        { "F24", 135 },
        { "F05", 116 },
        { "f+5", 116 },
        { "F", 70 },
        { "ctrl", 17 },
        { "Control", 17 },
        { "esc", 27 },
        { "PgDn", 34 },
        { "del", 46 },
        { "space", 32 },
        { "ENTER", 13 },
        { "bksp", 8 },
        { "ſ", 83 },
    };
    for (auto const& test : cases) {
        auto code = parse_hotkey_key(test.name);
        ASSERT_TRUE(code.has_value()) << test.name;
        EXPECT_EQ(*code, test.code) << test.name;
    }
    // Function numbers must lie between 1 and 24, and the error repeats the name as it was typed.
    for (auto name : { "F25", "F0", "Fx", "F256", "Foo", "", "AB" }) {
        auto code = parse_hotkey_key(name);
        ASSERT_FALSE(code.has_value()) << name;
        EXPECT_EQ(code.error().text(), std::string("Unsupported TikTok hotkey key: ") + name);
    }
}

// Empty pieces are dropped, and trimming includes the ideographic and no-break spaces.
TEST(Hotkeys, PartsAreTrimmedPiecesBetweenPlusSigns)
{
    EXPECT_EQ(split_hotkey_parts(" ctrl + Shift++ a "), (std::vector<std::string> { "ctrl", "Shift", "a" }));
    EXPECT_EQ(split_hotkey_parts("+"), std::vector<std::string> {});
    EXPECT_EQ(split_hotkey_parts("alt\u3000+\u00a0x"), (std::vector<std::string> { "alt", "x" }));
}

TEST(Hotkeys, SimulateParsesThenPressesOnlyCodes)
{
    std::vector<std::vector<std::uint8_t>> pressed;
    KeyPresser recorder = [&](std::vector<std::uint8_t> const& codes) -> Result<void> {
        pressed.push_back(codes);
        return {};
    };
    auto done = simulate_tiktok_hotkey_body("ctrl + shift + f5", recorder);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(to_compact_json(*done), R"({"ok":true})");
    EXPECT_EQ(simulate_tiktok_hotkey_body("A++B", recorder).has_value(), true);
    EXPECT_EQ(pressed, (std::vector<std::vector<std::uint8_t>> { { 17, 16, 116 }, { 65, 66 } }));

    for (auto empty : { "++", "   ", "" })
        EXPECT_EQ(simulate_tiktok_hotkey_body(empty, recorder).error().text(), "TikTok hotkey is empty.");
    // Every part is parsed before anything is pressed, so the valid Ctrl is not sent when Foo
    // fails and the recorder still holds two entries.
    EXPECT_EQ(simulate_tiktok_hotkey_body("Ctrl+Foo", recorder).error().text(), "Unsupported TikTok hotkey key: Foo");
    EXPECT_EQ(pressed.size(), 2u);

    KeyPresser failing = [](std::vector<std::uint8_t> const&) -> Result<void> { return fail_message("no display"); };
    EXPECT_EQ(simulate_tiktok_hotkey_body("a", failing).error().text(), "no display");
}

// Keys go down in the given order and come up in reverse after 35 ms, so a modifier listed first
// is held around the others. The flag 2 in keybd_event means key up. PowerShell needs the closing
// "@ at the very start of its line.
TEST(Hotkeys, ScriptText)
{
    auto script = hotkey_key_script({ 18, 9 });
    EXPECT_EQ(script,
        "\nAdd-Type -TypeDefinition @\"\n"
        "using System;\n"
        "using System.Runtime.InteropServices;\n"
        "public static class VantoKeyboard {\n"
        "  [DllImport(\"user32.dll\")]\n"
        "  public static extern void keybd_event(byte bVk, byte bScan, uint dwFlags, UIntPtr dwExtraInfo);\n"
        "}\n"
        "\"@\n"
        "$keys = @(18,9)\n"
        "foreach ($key in $keys) { [VantoKeyboard]::keybd_event([byte]$key, 0, 0, [UIntPtr]::Zero) }\n"
        "Start-Sleep -Milliseconds 35\n"
        "for ($index = $keys.Length - 1; $index -ge 0; $index--) { [VantoKeyboard]::keybd_event([byte]$keys[$index], "
        "0, 2, [UIntPtr]::Zero) }\n");
}

}
}
