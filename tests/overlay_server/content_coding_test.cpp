/*
 * Runs accepts_brotli over a table that pairs Accept-Encoding header values with the expected
 * verdict, covering letter case, spacing, the wildcard and the weights.
 */
#include "overlay_server/content_coding.hpp"

#include <gtest/gtest.h>

using namespace vanto::overlay;

TEST(ContentCoding, BrotliOnlyWhereTheClientTakesIt)
{
    struct Case {
        char const* accept_encoding;
        bool brotli;
    };
    // A mismatch does not stop the loop, and the streamed header text tells which row failed. The
    // weights sit at the edges: 0.001 is the smallest that still accepts, while 0.0001 has one
    // decimal too many and counts as a refusal.
    for (auto const& [accept_encoding, brotli] : std::initializer_list<Case> {
             { "gzip, deflate, br", true },
             { "gzip, deflate, br, zstd", true },
             { "BR", true },
             { " br ;q=0.5", true },
             { "br;q=1", true },
             { "br;Q=1.000", true },
             { "br;q=0.001", true },
             { "*", true },
             { "gzip;q=1.0, *;q=0.1", true },
             { "", false },
             { "identity", false },
             { "gzip, deflate", false },
             { "brotli", false },
             { "br;q=0", false },
             { "br;q=0.000", false },
             // Named with a weight of zero, "*" does not bring it back.
             { "br;q=0, *", false },
             { "*;q=0", false },
             // Weights not written as HTTP writes one.
             { "br;q=1.5", false },
             { "br;q=0.0001", false },
             { "br;q=-1", false },
             { "br;q=", false },
             { "br;q=abc", false },
         })
        EXPECT_EQ(accepts_brotli(accept_encoding), brotli) << accept_encoding;
}
