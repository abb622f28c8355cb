#include "fakes/fake_groq.hpp"
#include "song_requests/groq_client.hpp"
#include "song_requests/groq_endpoint.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vanto::song_requests::testing {
namespace {

using fakes::FakeGroqReply;

class GroqClientTest : public ::testing::Test {
protected:
    fakes::TestCertificates certificates;
    fakes::FakeGroqServer groq { certificates, { fakes::groq_results_reply(Json::array()) } };
    GroqEndpoint endpoint { .base_url = groq.base_url(), .extra_ca_file = certificates.ca_file() };

    ClassifierResult<Json> classify(std::string_view key, std::vector<Json> const& comments)
    {
        return classify_song_requests(endpoint, key, comments);
    }
};

TEST_F(GroqClientTest, SendsTheExactRequest)
{
    std::vector<Json> comments { Json { { "message", "Gedung Tua \"lama\" — ñ 日本" }, { "seq", 1 } },
        Json { { "seq", 2 } }, Json { { "message", 7 } } };
    auto answer = classify("  gsk_test_key \n", comments);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto requests = groq.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/openai/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer gsk_test_key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    std::string expected
        = R"({"messages":[{"content":"Anda adalah classifier request lagu karaoke. Keluarkan JSON valid saja.","role":"system"},)"
          R"({"content":"Klasifikasikan komentar TikTok Live Indonesia berikut. Tentukan apakah komentar itu kemungkinan besar merupakan judul lagu/request karaoke tanpa prefix. Jangan anggap sapaan, pertanyaan, pujian, atau percakapan biasa sebagai lagu. Balas JSON saja dengan bentuk )"
          R"({\"results\":[{\"index\":0,\"isSongRequest\":true,\"title\":\"Judul\",\"artist\":\"\",\"confidence\":0.9}]})"
          R"(. Semua index wajib ada. Komentar: [{\"comment\":\"Gedung Tua \\\"lama\\\" — ñ 日本\",\"index\":0},{\"comment\":\"\",\"index\":1},{\"comment\":\"\",\"index\":2}]","role":"user"}],)"
          R"("model":"llama-3.1-8b-instant","response_format":{"type":"json_object"},"temperature":0})";
    EXPECT_EQ(requests[0].body, expected);
}

TEST_F(GroqClientTest, NonAsciiContentRoundTrips)
{
    groq.set_replies(
        { fakes::groq_results_reply(Json::array({ Json { { "index", 0 }, { "title", "Kâu — 日本の歌" } } })) });
    auto answer = classify("k", { Json { { "message", "x" } } });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["results"][0]["title"], "Kâu — 日本の歌");
}

TEST_F(GroqClientTest, AnswersEachReplyShape)
{
    struct Case {
        char const* name;
        FakeGroqReply reply;
        std::optional<Json> value;
        std::string error_prefix;
    };
    std::vector<Case> const cases {
        { "bare array content", fakes::groq_content_reply("[1,2]"), Json::array({ 1, 2 }), "" },
        { "number content with spaces", fakes::groq_content_reply("  42 \n"), Json(42), "" },
        { "5xx html", FakeGroqReply { .status = 502, .reason = "Bad Gateway", .body = "<html>down</html>" },
            std::nullopt, "Respons Groq tidak valid: " },
        { "4xx with message",
            FakeGroqReply {
                .status = 429, .reason = "Too Many Requests", .body = R"({"error":{"message":"Rate limit reached"}})" },
            std::nullopt, "Rate limit reached" },
        { "4xx with empty message",
            FakeGroqReply { .status = 400, .reason = "Bad Request", .body = R"({"error":{"message":""}})" },
            std::nullopt, "" },
        { "4xx without message",
            FakeGroqReply { .status = 400, .reason = "Bad Request", .body = R"({"error":{"code":3}})" }, std::nullopt,
            "Groq request gagal" },
        { "4xx array body", FakeGroqReply { .status = 400, .reason = "Bad Request", .body = "[]" }, std::nullopt,
            "Groq request gagal" },
        { "2xx without choices", FakeGroqReply { .status = 200, .reason = "OK", .body = "{}" }, std::nullopt,
            "Groq tidak mengembalikan hasil classifier." },
        { "2xx empty choices", FakeGroqReply { .status = 200, .reason = "OK", .body = R"({"choices":[]})" },
            std::nullopt, "Groq tidak mengembalikan hasil classifier." },
        { "2xx content not text",
            FakeGroqReply { .status = 200, .reason = "OK", .body = R"({"choices":[{"message":{"content":5}}]})" },
            std::nullopt, "Groq tidak mengembalikan hasil classifier." },
        { "wrapped content", fakes::groq_content_reply(R"(Berikut: {"results":[]})"), std::nullopt,
            "JSON classifier Groq tidak valid: " },
        { "trailing text", fakes::groq_content_reply(R"({"results":[]} ok)"), std::nullopt,
            "JSON classifier Groq tidak valid: " },
    };
    for (auto const& c : cases) {
        groq.set_replies({ c.reply });
        auto answer = classify("k", { Json { { "message", "x" } } });
        if (c.value) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
            EXPECT_EQ(*answer, *c.value) << c.name;
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << c.name;
        if (c.error_prefix.empty() || c.error_prefix.ends_with(": "))
            EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << c.name << ": " << answer.error();
        else
            EXPECT_EQ(answer.error(), c.error_prefix) << c.name;
    }
    groq.set_replies({ fakes::groq_content_reply(R"(Berikut: {"results":[]})") });
    auto wrapped = classify("k", {});
    EXPECT_NE(wrapped.error().find("line 1 column"), std::string::npos) << wrapped.error();
}

TEST_F(GroqClientTest, EmptyKeyIsSentAsAnEmptyBearer)
{
    ASSERT_TRUE(classify("   ", {}).has_value());
    auto header = groq.requests().at(0).header("Authorization");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, "Bearer");
}

TEST_F(GroqClientTest, AKeyWithAControlCharacterIsNeverSentAndNeverShown)
{
    for (auto const* key : { "gsk_a\r\nX-Injected: 1", "gsk_a\nb", "gsk_\x7f" }) {
        auto answer = classify(key, {});
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("Groq tidak dapat dihubungi: ")) << answer.error();
        EXPECT_EQ(answer.error().find("gsk_"), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(groq.requests().empty());
}

TEST_F(GroqClientTest, GroqsOwnTextNeverCarriesTheKeyBack)
{
    groq.set_replies({ FakeGroqReply {
        .status = 401, .reason = "Unauthorized", .body = R"({"error":{"message":"Invalid API Key gsk_secret_9"}})" } });
    auto answer = classify("gsk_secret_9", {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().find("gsk_secret_9"), std::string::npos);
    EXPECT_TRUE(answer.error().starts_with("Invalid API Key")) << answer.error();
}

TEST_F(GroqClientTest, UnreachableSlowOrOversizedServersFailWithTheirText)
{
    auto unreachable = classify_song_requests(GroqEndpoint { .base_url = "https://127.0.0.1:1" }, "k", {});
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("Groq tidak dapat dihubungi: ")) << unreachable.error();

    auto untrusted = classify_song_requests(
        GroqEndpoint { .base_url = groq.base_url(), .extra_ca_file = certificates.unrelated_ca_file() }, "k", {});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().starts_with("Groq tidak dapat dihubungi: ")) << untrusted.error();

    groq.set_replies({ FakeGroqReply { .hold = true } });
    auto slow_endpoint = endpoint;
    slow_endpoint.total_timeout = std::chrono::milliseconds(300);
    auto slow = classify_song_requests(slow_endpoint, "k", {});
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().starts_with("Groq tidak dapat dihubungi: ")) << slow.error();

    groq.set_replies({ fakes::groq_content_reply(std::string(2000, ' ') + "[]") });
    auto small_endpoint = endpoint;
    small_endpoint.max_response_bytes = 1000;
    auto oversized = classify_song_requests(small_endpoint, "k", {});
    ASSERT_FALSE(oversized.has_value());
    EXPECT_NE(oversized.error().find("1000"), std::string::npos) << oversized.error();
}

TEST_F(GroqClientTest, TheSelfTestSendsTheSampleAndIgnoresTheVerdict)
{
    groq.set_replies({ fakes::groq_content_reply("{}") });
    ASSERT_TRUE(test_groq_classifier(endpoint, "k").has_value());
    EXPECT_NE(groq.requests().at(0).body.find(R"([{\"comment\":\"Gedung Tua\",\"index\":0}])"), std::string::npos);
    groq.set_replies({ FakeGroqReply {
        .status = 401, .reason = "Unauthorized", .body = R"({"error":{"message":"Invalid API Key"}})" } });
    EXPECT_EQ(test_groq_classifier(endpoint, "k").error(), "Invalid API Key");
}

TEST(GroqEndpoint, BaseUrlIsAnOriginOnly)
{
    struct Case {
        char const* text;
        std::optional<char const*> parsed;
    };
    Case const cases[] = {
        { "https://api.groq.com", "https://api.groq.com" },
        { "https://127.0.0.1:8443/", "https://127.0.0.1:8443" },
        { "http://localhost:9000", "http://localhost:9000" },
        { "ftp://host", std::nullopt },
        { "https://host/path", std::nullopt },
        { "https://user@host", std::nullopt },
        { "https://host:99999", std::nullopt },
        { "https://", std::nullopt },
        { "https://host:", std::nullopt },
        { "https://host.:443", "https://host.:443" },
        { "http://10.0.0.1:00080/", "http://10.0.0.1:00080" },
        { "HTTPS://api.groq.com", std::nullopt },
        { "https:api.groq.com", std::nullopt },
        { "https://[::1]:8443", std::nullopt },
        { "https://%61pi.groq.com", std::nullopt },
        { "https://host:000080", std::nullopt },
        { "https://host:80a", std::nullopt },
        { "https://host:8080@evil", std::nullopt },
        { "https://a@b@host", std::nullopt },
        { "https://host?x=1", std::nullopt },
        { "https://host#top", std::nullopt },
        { "https://host//", std::nullopt },
        { "https://ho st", std::nullopt },
        { "https://host/ ", std::nullopt },
    };
    for (auto const& c : cases) {
        auto parsed = parse_groq_base_url(c.text);
        if (c.parsed) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.parsed);
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        }
    }
    EXPECT_EQ(GroqEndpoint {}.chat_completions_url(), "https://api.groq.com/openai/v1/chat/completions");
}

TEST(GroqEndpoint, BaseUrlOverridesTheDefault)
{
    auto endpoint = groq_endpoint_with_base_url("http://127.0.0.1:5555");
    auto refused = groq_endpoint_with_base_url("https://x/y");
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->chat_completions_url(), "http://127.0.0.1:5555/openai/v1/chat/completions");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("VANTO_GROQ_BASE_URL: ")) << refused.error().text();
    for (auto const& unset : { std::optional<std::string> {}, std::optional<std::string> { "" } }) {
        auto fallback = groq_endpoint_with_base_url(unset);
        ASSERT_TRUE(fallback.has_value());
        EXPECT_EQ(fallback->base_url, "https://api.groq.com");
    }
}

}
}
