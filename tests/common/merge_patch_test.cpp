#include "common/merge_patch.hpp"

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
