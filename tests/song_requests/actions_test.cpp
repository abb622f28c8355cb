/*
 * Applies moves, status changes, confirmations and removals to a stored song list and checks what
 * remains. The fixture fills the list through the ordinary add call, sends one action as a JSON
 * request, and reads the list back, so the checks cover what was stored as well as what was
 * answered. The helpers share the app and clock that come with SongRequestTest, and items are
 * addressed by the ids that seeding hands out, so seeding comes first in each test.
 */
#include "song_fixture.hpp"
#include "song_requests/actions.hpp"
#include "song_requests/add_song_request.hpp"

namespace vanto::song_requests::testing {
namespace {

class ActionsTest : public SongRequestTest {
protected:
    // Adds items with the given titles and statuses, in order; answers their ids.
    std::vector<std::string> seed(std::vector<std::pair<char const*, char const*>> const& items)
    {
        // Raised so that seeding is not refused for lack of room. A test that needs a tight limit
        // has to set it after seeding, as the confirm test does.
        set_max_list(100);
        std::vector<std::string> ids;
        for (auto const& [title, status] : items) {
            auto added = add_song_request(
                app, SongRequestInput { .title = title, .username = "u", .source = "manual", .status = status });
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
            // compile in a function that returns one.
            EXPECT_TRUE(added.has_value());
            ids.push_back((*added)["id"].get<std::string>());
            // Each item gets its own timestamps: three items seeded from time t are stamped t, t+1
            // and t+2.
            clock().advance(std::chrono::milliseconds(1));
        }
        return ids;
    }

    Result<Json> act(std::string const& id, char const* action, Json extra = Json::object())
    {
        // The request is taken by value, so these keys go into a copy, and they replace any "id"
        // or "action" the caller had put in.
        extra["id"] = id;
        extra["action"] = action;
        return apply_song_request_action(app, extra);
    }

    std::vector<std::string> titles()
    {
        std::vector<std::string> result;
        for (auto const& item : list().items)
            result.push_back(item.title);
        return result;
    }

    std::vector<std::string> statuses()
    {
        std::vector<std::string> result;
        for (auto const& item : list().items)
            result.push_back(item.status);
        return result;
    }
};

TEST_F(ActionsTest, MovesExchangeWithTheNearestWaitingItemOnly)
{
    struct Case {
        char const* name;
        std::size_t target;
        char const* action;
        std::vector<std::string> order;
    };
    // B is completed, so a move passes over it: moving C up swaps it with A and gives C, B, A with
    // B still in the middle. A waiting item with no waiting neighbour in that direction stays put,
    // as does a completed one, and the action still succeeds.
    Case const cases[] = {
        { "moveUp C", 2, "moveUp", { "C", "B", "A" } },
        { "moveDown A", 0, "moveDown", { "C", "B", "A" } },
        { "moveUp A", 0, "moveUp", { "A", "B", "C" } },
        { "moveDown C", 2, "moveDown", { "A", "B", "C" } },
        { "moveUp completed B", 1, "moveUp", { "A", "B", "C" } },
    };
    for (auto const& c : cases) {
        // Without the reset, the waiting A and C of the previous case would take in the new ones
        // as merges and the order would carry over.
        ASSERT_TRUE(reset_song_requests(app).has_value());
        auto ids = seed({ { "A", "waiting" }, { "B", "completed" }, { "C", "waiting" } });
        // Puts the present well past every seeding time, so an updatedAt equal to now can only
        // come from the action.
        clock().advance(std::chrono::seconds(10));
        auto acted = act(ids[c.target], c.action);
        ASSERT_TRUE(acted.has_value()) << c.name;
        EXPECT_EQ(titles(), c.order) << c.name;
        // The item acted on is restamped even when it did not move, while the one it traded places
        // with keeps its old time.
        for (auto const& item : list().items) {
            if (item.id == ids[c.target])
                EXPECT_EQ(item.updatedAt, clock().unix_ms()) << c.name;
            else
                EXPECT_LT(item.updatedAt, clock().unix_ms()) << c.name;
        }
        EXPECT_EQ((*acted)["items"].size(), 3u);
    }
}

TEST_F(ActionsTest, MovesLeaveActiveAndCandidateItemsInPlace)
{
    // Neither B nor C is waiting, so both moves succeed without effect, although A, a waiting
    // item, stands above them.
    auto ids = seed({ { "A", "waiting" }, { "B", "active" }, { "C", "candidate" } });
    ASSERT_TRUE(act(ids[1], "moveUp").has_value());
    ASSERT_TRUE(act(ids[2], "moveUp").has_value());
    EXPECT_EQ(titles(), (std::vector<std::string> { "A", "B", "C" }));
}

TEST_F(ActionsTest, StatusActions)
{
    auto ids = seed({ { "A", "active" }, { "B", "waiting" }, { "C", "candidate" }, { "D", "completed" } });
    // Starting B sends the active A back to waiting, so one item is active at a time.
    ASSERT_TRUE(act(ids[1], "start").has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string> { "waiting", "active", "candidate", "completed" }));
    ASSERT_TRUE(act(ids[1], "start").has_value());
    EXPECT_EQ(statuses()[1], "active");
    // Rejecting a candidate ends in the same "skipped" status as skipping; there is no status of
    // its own for it.
    ASSERT_TRUE(act(ids[2], "reject").has_value());
    EXPECT_EQ(statuses()[2], "skipped");
    ASSERT_TRUE(act(ids[0], "skip").has_value());
    ASSERT_TRUE(act(ids[1], "complete").has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string> { "skipped", "completed", "skipped", "completed" }));
}

TEST_F(ActionsTest, ConfirmRetitlesAndReopensEvenPastTheLimit)
{
    auto ids = seed({ { "Gedung Tua", "candidate" }, { "Lama", "completed" } });
    // Without a title in the request, the stored title is kept and only the status opens up.
    ASSERT_TRUE(act(ids[0], "confirm").has_value());
    auto item = list().items[0];
    EXPECT_EQ(item.status, "waiting");
    EXPECT_EQ(item.title, "Gedung Tua");
    EXPECT_EQ(item.normalizedTitle, "gedung tua");

    // The item is already waiting, yet confirming again still retitles it. Both texts are trimmed,
    // and the key is rebuilt from title and artist together.
    ASSERT_TRUE(
        act(ids[0], "confirm", Json { { "title", "  Gedung Tua  " }, { "artist", " Band Satu " } }).has_value());
    item = list().items[0];
    EXPECT_EQ(item.title, "Gedung Tua");
    EXPECT_EQ(item.artist, "Band Satu");
    EXPECT_EQ(item.normalizedTitle, "gedung tua band satu");

    // A title that is not text counts as absent and keeps the old one, whereas the blank text
    // below counts as given and is refused.
    ASSERT_TRUE(act(ids[0], "confirm", Json { { "title", 5 } }).has_value());
    EXPECT_EQ(list().items[0].title, "Gedung Tua");

    auto refused = act(ids[0], "confirm", Json { { "title", "   " } });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Judul lagu wajib diisi.");

    // The first item already fills a limit of one, but confirming does not check the limit, so the
    // completed second item reopens as well.
    set_max_list(1);
    ASSERT_TRUE(act(ids[1], "confirm").has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string> { "waiting", "waiting" }));
}

TEST_F(ActionsTest, RemoveTakesTheItemOutAndKeepsTheSequence)
{
    auto ids = seed({ { "A", "waiting" } });
    auto removed = act(ids[0], "remove");
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE((*removed)["items"].empty());
    // The sequence stays at 1 although the list is empty, so the next item does not reuse the
    // number of the removed one.
    EXPECT_EQ((*removed)["seq"], 1);
    EXPECT_EQ(act(ids[0], "remove").error().text(), "Request lagu tidak ditemukan.");
}

TEST_F(ActionsTest, RefusalsWriteNothing)
{
    auto ids = seed({ { "A", "waiting" } });
    // Seeding moves the clock on after its last item, so even a bare restamp by a refused action
    // would differ from this snapshot.
    auto before = get("state");
    struct Case {
        Json request;
        char const* error;
    };
    // The item is looked up before the action is judged, so a missing id with an unknown action
    // reports the missing item. Action names are case-sensitive, and a numeric id or a request
    // that is not an object counts as not found.
    Case const cases[] = {
        { Json { { "id", "missing" }, { "action", "dance" } }, "Request lagu tidak ditemukan." },
        { Json { { "id", ids[0] }, { "action", "dance" } }, "Aksi request lagu tidak valid." },
        { Json { { "id", ids[0] }, { "action", "Start" } }, "Aksi request lagu tidak valid." },
        { Json { { "id", ids[0] } }, "Aksi request lagu tidak valid." },
        { Json { { "id", 5 }, { "action", "start" } }, "Request lagu tidak ditemukan." },
        { Json::array(), "Request lagu tidak ditemukan." },
    };
    for (auto const& c : cases) {
        auto acted = apply_song_request_action(app, c.request);
        ASSERT_FALSE(acted.has_value()) << c.request.dump();
        EXPECT_EQ(acted.error().text(), c.error) << c.request.dump();
    }
    EXPECT_EQ(get("state"), before);
}

}
}
