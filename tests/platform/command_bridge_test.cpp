// The bridge's reading of a page's call text: the JSON reader's general limit for every command,
// a larger one only for a command declared to carry a file, and only so many such calls at once.
#include "platform/shell/command_bridge.hpp"

#include <gtest/gtest.h>

using namespace vanto;

namespace {

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t GENERAL_LIMIT = JsonLimits {}.max_bytes;
constexpr std::size_t CARRY_LIMIT = GENERAL_LIMIT + MIB;

constexpr std::string_view ARGS_HEAD = R"(,"args":{"input":{"bytes_base64":")";
constexpr std::string_view ARGS_TAIL = R"("}}})";

// A call as the bridge's relay writes it, `total` bytes long, its arguments one long text.
std::string call_text(std::string_view head, std::size_t total)
{
    std::string text(head);
    text += ARGS_HEAD;
    text.append(total - text.size() - ARGS_TAIL.size(), 'A');
    text += ARGS_TAIL;
    return text;
}

void declare_carry(CommandBridge& bridge)
{
    bridge.set_large_commands({ LargeCommand { "carry", CARRY_LIMIT, 2, "too big", "busy" } });
}

TEST(CommandBridgeCalls, OnlyADeclaredCommandReadsPastTheGeneralLimit)
{
    struct Case {
        char const* what;
        std::string head;
        std::size_t size;
        // The command read, or the refusal's text.
        std::string outcome;
    };
    Case const cases[] = {
        { "an ordinary call", R"({"name":"echo")", 100, "echo" },
        { "an ordinary call past it", R"({"name":"echo")", GENERAL_LIMIT + 1, INVALID_CALL_TEXT },
        { "the declared command at its own limit, past the general one", R"({"name":"carry")", CARRY_LIMIT, "carry" },
        { "the declared command past its own limit", R"({"name":"carry")", CARRY_LIMIT + 1, "too big" },
        // The head names the declared command but the call is another one's.
        { "a second name after the declared one", R"({"name":"carry","name":"echo")", GENERAL_LIMIT + 1,
            INVALID_CALL_TEXT },
        { "the declared name spelt with an escape", R"({"name":"carr\u0079")", GENERAL_LIMIT + 1, INVALID_CALL_TEXT },
        { "the name after the arguments", R"({"args":{},"name":"carry")", GENERAL_LIMIT + 1, INVALID_CALL_TEXT },
    };
    CommandBridge bridge;
    declare_carry(bridge);
    for (auto const& c : cases) {
        auto read = bridge.read_call(call_text(c.head, c.size));
        EXPECT_EQ(read ? read->command : read.error(), c.outcome) << c.what;
        if (read) {
            EXPECT_EQ(read->arguments["input"]["bytes_base64"].get_ref<std::string const&>().size(),
                c.size - c.head.size() - ARGS_HEAD.size() - ARGS_TAIL.size())
                << c.what;
        }
    }
}

TEST(CommandBridgeCalls, ADeclaredCommandRunsOnlySoManyCallsAtOnce)
{
    CommandBridge bridge;
    declare_carry(bridge);
    auto small_carry = call_text(R"({"name":"carry")", 100);
    auto first = bridge.read_call(small_carry);
    auto second = bridge.read_call(small_carry);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->hold && second->hold);

    // While two run, a third is refused before it is parsed; other commands go on.
    auto third = bridge.read_call(small_carry);
    EXPECT_EQ(third ? third->command : third.error(), "busy");
    auto echo = bridge.read_call(call_text(R"({"name":"echo")", 100));
    EXPECT_TRUE(echo && !echo->hold);
    auto broken = bridge.read_call(R"({"name":"carry",)");
    EXPECT_EQ(broken ? broken->command : broken.error(), "busy");

    // A place is free again once a call lets go; a refused call that was no call at all takes none.
    first->hold.reset();
    auto broken_alone = bridge.read_call(R"({"name":"carry",)");
    EXPECT_EQ(broken_alone ? broken_alone->command : broken_alone.error(), INVALID_CALL_TEXT);
    auto fourth = bridge.read_call(small_carry);
    EXPECT_TRUE(fourth) << fourth.error();
    auto fifth = bridge.read_call(small_carry);
    EXPECT_EQ(fifth ? fifth->command : fifth.error(), "busy");
}

}
