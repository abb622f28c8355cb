// The program's settings read from the environment at start-up.
#include "shell/app.hpp"
#include "shell/data_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace vanto;

// Each row builds its own environment table, so no row sees a value left by another or by the real
// process environment. Unset and empty both give 18991, surrounding spaces are ignored, and 0 is
// accepted as a port. 65535 is the last number taken, and 65536 is already refused.
TEST(ProgramSettings, OverlayPortFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint16_t> port; // nullopt: refused
    };
    std::vector<Case> const cases {
        { std::nullopt, 18991 },
        { "", 18991 },
        { " 28991 ", 28991 },
        { "0", 0 },
        { "65535", 65535 },
        { "65536", std::nullopt },
        { "70000", std::nullopt },
        { "12ab", std::nullopt },
        { "-1", std::nullopt },
    };
    for (auto const& row : cases) {
        std::map<std::string, std::string> table;
        // An unset row leaves the name out of the table, which keeps "absent" and "present but
        // empty" as two separate cases.
        if (row.value)
            table["VANTO_OVERLAY_PORT"] = *row.value;
        auto port = overlay_port_from(environment_from_table(table));
        SCOPED_TRACE(row.value.value_or("(unset)"));
        if (!row.port) {
            ASSERT_FALSE(port.has_value());
            // The unset row expects a port, so a row that reaches this line has a value to print.
            EXPECT_EQ(port.error().text(), fmt::format("VANTO_OVERLAY_PORT is not a port number: {}", *row.value));
            continue;
        }
        ASSERT_TRUE(port.has_value()) << port.error().text();
        EXPECT_EQ(*port, *row.port);
    }
}

TEST(ProgramSettings, ClassifierEndpointFromTheEnvironment)
{
    auto endpoint = groq_endpoint_from(environment_from_table(
        { { "VANTO_GROQ_BASE_URL", "http://127.0.0.1:5555" }, { "VANTO_EXTRA_CA_FILE", "/tmp/ca.pem" } }));
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->chat_completions_url(), "http://127.0.0.1:5555/openai/v1/chat/completions");
    EXPECT_EQ(endpoint->extra_ca_file, std::optional<std::string>("/tmp/ca.pem"));

    auto fallback = groq_endpoint_from(environment_from_table({}));
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->base_url, "https://api.groq.com");
    EXPECT_EQ(fallback->extra_ca_file, std::nullopt);

    // A base URL that already has a path is refused, because the endpoint appends its own, as in
    // the first case above.
    auto refused = groq_endpoint_from(environment_from_table({ { "VANTO_GROQ_BASE_URL", "https://x/y" } }));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("VANTO_GROQ_BASE_URL: ")) << refused.error().text();
}
