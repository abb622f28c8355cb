/*
 * Checks which media type each use gets for an extension, and how the local server derives one
 * from a file name. The first test asks media_type_for_extension directly, where an extension that
 * is not served gives no value. The second goes through content_type_for_file_name, which always
 * has an answer in these cases because it falls back to application/octet-stream.
 */
#include "common/mime_type.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace vanto;

// One table serves five uses; each keeps the answers it gave when it had a table of its own,
// including the extensions it does not serve.
TEST(MediaTypes, EachUseKeepsItsOwnAnswers)
{
    using enum MediaTypeUse;
    struct Case {
        char const* extension;
        MediaTypeUse use;
        std::optional<std::string_view> expected;
    };
    auto const none = std::optional<std::string_view>();
    // The same extension can differ by use: "js" is application/javascript for LocalServer and
    // text/javascript for ShellScheme, and "mp4" is video for EmbeddedAsset but audio for
    // YoutubeAudio. "CSS" finds nothing, so at least for EmbeddedAsset the lookup minds letter
    // case.
    for (auto const& [extension, use, expected] : std::vector<Case> {
             { "html", LocalServer, "text/html; charset=utf-8" },
             { "js", LocalServer, "application/javascript; charset=utf-8" },
             { "css", LocalServer, "text/css; charset=utf-8" },
             { "lottie", LocalServer, "application/json" },
             { "woff2", LocalServer, "font/woff2" },
             { "ico", LocalServer, none },
             { "txt", LocalServer, none },
             { "mjs", LocalServer, none },
             { "js", ShellScheme, "text/javascript" },
             { "htm", ShellScheme, "text/html" },
             { "ico", ShellScheme, "image/x-icon" },
             { "wasm", ShellScheme, "application/wasm" },
             { "lottie", ShellScheme, none },
             { "mp4", ShellScheme, none },
             { "ico", EmbeddedAsset, "image/vnd.microsoft.icon" },
             { "styl", EmbeddedAsset, "text/css" },
             { "mp4", EmbeddedAsset, "video/mp4" },
             { "bin", EmbeddedAsset, "application/octet-stream" },
             { "CSS", EmbeddedAsset, none },
             { "png", EmbeddedAsset, none },
             { "mp4", YoutubeAudio, "audio/mp4" },
             { "webm", YoutubeAudio, "audio/webm" },
             { "opus", YoutubeAudio, "audio/ogg" },
             { "wav", YoutubeAudio, none },
             { "jpg", YoutubeThumbnail, "image/jpeg" },
             { "svg", YoutubeThumbnail, none },
             { "", LocalServer, none },
         }) {
        EXPECT_EQ(media_type_for_extension(extension, use), expected)
            << extension << " for use " << static_cast<int>(use);
    }
}

TEST(MediaTypes, TheLocalServerIgnoresLetterCaseAndFallsBackToBytes)
{
    EXPECT_EQ(content_type_for_file_name("Overlay.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for_file_name("dir.d/sound.mp3"), "audio/mpeg");
    // A dot in a directory name does not start an extension.
    EXPECT_EQ(content_type_for_file_name("dir.png/readme"), "application/octet-stream");
    // Only the part after the last dot counts, here "gz", which has no type of its own.
    EXPECT_EQ(content_type_for_file_name("archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(content_type_for_file_name("png"), "application/octet-stream");
    // A name that is only a dot and an extension still has that extension, unlike with
    // std::filesystem::path::extension(), which answers an empty one for ".png".
    EXPECT_EQ(content_type_for_file_name(".png"), "image/png");
}
