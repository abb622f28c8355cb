#include "common/merge_patch.hpp"

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vanto;

namespace {

// The one table of cases that the page's tests read too (frontend/tests/merge-patch.test.ts), so
// that what the page sends and what the program stores of it cannot drift apart.
Json const& cases(char const* section)
{
    static Json const table = [] {
        std::ifstream file(MERGE_PATCH_CASES);
        return Json::parse(file, nullptr, false);
    }();
    static Json const none = Json::array();
    if (!table.is_object() || !table.contains(section))
        return none;
    return table.at(section);
}

std::string rule_of(Json const& row) { return row.at("rule").get<std::string>(); }

std::vector<DroppedRecord> dropped_of(Json const& row)
{
    std::vector<DroppedRecord> dropped;
    if (!row.contains("dropped"))
        return dropped;
    for (auto const& each : row.at("dropped"))
        dropped.push_back({ each.at("list").get<std::string>(), each.at("id").get<std::string>() });
    return dropped;
}

std::string text_of(std::vector<DroppedRecord> const& dropped)
{
    std::string text;
    for (auto const& each : dropped)
        text += each.list + " " + each.id + "; ";
    return text;
}

}

// A page's patch, applied to whichever of its bases the program holds, stores the page's copy.
TEST(MergePatch, StoresThePagesCopyWhicheverBaseItHolds)
{
    auto const& rows = cases("diff");
    ASSERT_FALSE(rows.empty()) << "no diff cases in " << MERGE_PATCH_CASES;
    for (auto const& row : rows) {
        SCOPED_TRACE(rule_of(row));
        auto const& stored = row.contains("stored") ? row.at("stored") : row.at("target");
        for (auto const& base : row.at("bases")) {
            std::vector<DroppedRecord> dropped;
            EXPECT_EQ(apply_merge_patch(base, row.at("patch"), &dropped), stored) << base;
            EXPECT_TRUE(dropped.empty()) << base << " dropped " << text_of(dropped);
        }
    }
}

TEST(MergePatch, AppliesEachPatchOfTheTable)
{
    auto const& rows = cases("apply");
    ASSERT_FALSE(rows.empty()) << "no apply cases in " << MERGE_PATCH_CASES;
    for (auto const& row : rows) {
        SCOPED_TRACE(rule_of(row));
        EXPECT_EQ(apply_merge_patch(row.at("target"), row.at("patch")), row.at("result"));
        std::vector<DroppedRecord> dropped;
        EXPECT_EQ(apply_merge_patch(row.at("target"), row.at("patch"), &dropped), row.at("result"));
        EXPECT_EQ(text_of(dropped), text_of(dropped_of(row)));
    }
}

// Two pages' patches store the same document whichever the program takes first.
TEST(MergePatch, TwoPagesPatchesStoreOneDocumentInEitherOrder)
{
    auto const& rows = cases("both_orders");
    ASSERT_FALSE(rows.empty()) << "no both_orders cases in " << MERGE_PATCH_CASES;
    for (auto const& row : rows) {
        SCOPED_TRACE(rule_of(row));
        auto const& target = row.at("target");
        auto const& first = row.at("patches").at(0);
        auto const& second = row.at("patches").at(1);
        EXPECT_EQ(apply_merge_patch(apply_merge_patch(target, first), second), row.at("result"))
            << "first, then second";
        EXPECT_EQ(apply_merge_patch(apply_merge_patch(target, second), first), row.at("result"))
            << "second, then first";
    }
}

TEST(MergePatch, RefusesAPatchThatWouldNotLeaveADocument)
{
    auto const& rows = cases("fault");
    ASSERT_FALSE(rows.empty()) << "no fault cases in " << MERGE_PATCH_CASES;
    for (auto const& row : rows) {
        SCOPED_TRACE(rule_of(row));
        auto fault = merge_patch_fault(row.at("patch"));
        auto const& expected = row.at("fault");
        if (expected.is_null()) {
            EXPECT_FALSE(fault) << *fault;
            continue;
        }
        ASSERT_TRUE(fault);
        EXPECT_EQ(*fault, expected.get<std::string>());
    }
}

// The page's order of added records survives every place the program holds the patch as a Json,
// whose keys are sorted: the request body read, the journal line written and read back.
TEST(MergePatch, AddedRecordsKeepThePagesOrderThroughTheJournal)
{
    auto const body = Json::parse(R"({"rules":{"$byId":{"rule-9":{"id":"rule-9","gift":"Lion"},)"
                                  R"("rule-10":{"id":"rule-10","gift":"Heart"}},"$added":["rule-9","rule-10"]}})");
    auto const journal_line = to_compact_json(body);
    auto const stored = apply_merge_patch(Json::parse(R"({"rules":[{"id":"rule-8"}]})"), Json::parse(journal_line));
    EXPECT_EQ(stored,
        Json::parse(R"({"rules":[{"id":"rule-8"},{"id":"rule-9","gift":"Lion"},)"
                    R"({"id":"rule-10","gift":"Heart"}]})"));
}

// A page that adds tens of thousands of records at once (62,193 short ids, a 1 MiB patch) beside
// changes and removals of records the document holds. Each record is found through an index: the
// merge takes about a second in a debug build on a loaded machine, and a merge that scanned the
// list for each id took minutes, all of it inside the transaction that stores the patch. The
// bound leaves room for a slower build and machine; bench_merge_patch gives the release figure.
TEST(MergePatch, MergesTensOfThousandsOfRecordsThroughAnIndex)
{
    constexpr int ADDED = 62'193;
    constexpr int STORED = 3'000;
    constexpr int GONE = 500;
    constexpr auto BOUND = std::chrono::seconds(30);
    auto const id_of = [](char kind, int number) { return fmt::format("{}{:x}", kind, number); };

    Json stored_list = Json::array();
    for (int number = 0; number < STORED; ++number)
        stored_list.push_back({ { "id", id_of('s', number) }, { "n", number } });
    // The page's order of its new records is not the order of their ids.
    Json by_id = Json::object();
    Json added = Json::array();
    for (int number = ADDED; number-- > 0;) {
        by_id[id_of('a', number)] = Json::object();
        added.push_back(id_of('a', number));
    }
    for (int number = 0; number < STORED; ++number) {
        if (number % 3 == 0)
            by_id[id_of('s', number)] = nullptr;
        else if (number % 3 == 1)
            by_id[id_of('s', number)] = { { "n", -number } };
    }
    for (int number = 0; number < GONE; ++number)
        by_id[id_of('g', number)] = { { "n", number } };
    Json const patch { { "rules", { { BY_ID_MEMBER, by_id }, { ADDED_MEMBER, added } } } };
    ASSERT_GT(to_compact_json(patch).size(), 1'000'000u);

    std::vector<DroppedRecord> dropped;
    auto const started = std::chrono::steady_clock::now();
    auto const merged = apply_merge_patch(Json { { "rules", stored_list } }, patch, &dropped);
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    Json expected = Json::array();
    for (int number = 0; number < STORED; ++number) {
        if (number % 3 == 1)
            expected.push_back({ { "id", id_of('s', number) }, { "n", -number } });
        else if (number % 3 == 2)
            expected.push_back({ { "id", id_of('s', number) }, { "n", number } });
    }
    for (auto const& id : added)
        expected.push_back({ { "id", id } });
    EXPECT_TRUE(merged["rules"] == expected)
        << "the merged list differs; it holds " << merged["rules"].size() << " records of " << expected.size();
    ASSERT_EQ(dropped.size(), static_cast<std::size_t>(GONE));
    for (auto const& record : dropped)
        EXPECT_EQ(record.list, "/rules");
}
