#include "common/merge_patch.hpp"

#include <gtest/gtest.h>
#include <vector>

using namespace vanto;

namespace {

struct MergeCase {
    char const* rule;
    char const* target;
    char const* patch;
    char const* result;
};

void expect_cases(std::vector<MergeCase> const& cases)
{
    for (auto const& [rule, target, patch, result] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EQ(apply_merge_patch(Json::parse(target), Json::parse(patch)), Json::parse(result));
    }
}

}

// The examples of RFC 7396's appendix, and the rules they show.
TEST(MergePatch, FollowsTheRfcExamples)
{
    expect_cases({
        { "member replaced", R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})" },
        { "member added", R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})" },
        { "null removes", R"({"a":"b"})", R"({"a":null})", R"({})" },
        { "null removes one of two", R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})" },
        { "array replaced by text", R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})" },
        { "text replaced by array", R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})" },
        { "nested merge with removal", R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})" },
        { "array replaced whole", R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})" },
        { "top-level array replaces", R"(["a","b"])", R"(["c","d"])", R"(["c","d"])" },
        { "object replaces array", R"(["a"])", R"({"a":"b"})", R"({"a":"b"})" },
        { "a stored null stays", R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})" },
        { "text replaces object", R"({"a":"foo"})", R"("bar")", R"("bar")" },
        { "null patch replaces all", R"({"a":"foo"})", R"(null)", R"(null)" },
        { "removal inside a new object", R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})" },
        { "deep new object keeps no nulls", R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})" },
        { "empty patch changes nothing", R"({"a":{"b":1},"c":[2]})", R"({})", R"({"a":{"b":1},"c":[2]})" },
    });
}

TEST(MergePatch, RecordsOfAListAreChangedByTheirId)
{
    expect_cases({
        { "one record merged, the others kept",
            R"({"alerts":[{"id":"follow","text":"a","sound":"s.mp3"},{"id":"gift","text":"g"}]})",
            R"({"alerts":{"$byId":{"follow":{"text":"b"}}}})",
            R"({"alerts":[{"id":"follow","text":"b","sound":"s.mp3"},{"id":"gift","text":"g"}]})" },
        { "null removes the record", R"({"alerts":[{"id":"follow"},{"id":"gift"}]})",
            R"({"alerts":{"$byId":{"follow":null}}})", R"({"alerts":[{"id":"gift"}]})" },
        { "an unknown id is appended with its id", R"({"alerts":[{"id":"follow"}]})",
            R"({"alerts":{"$byId":{"like":{"text":"x","gone":null}}}})",
            R"({"alerts":[{"id":"follow"},{"id":"like","text":"x"}]})" },
        { "removing an unknown id changes nothing", R"({"alerts":[{"id":"follow"}]})",
            R"({"alerts":{"$byId":{"like":null}}})", R"({"alerts":[{"id":"follow"}]})" },
        { "a record keeps the id it is found by", R"({"alerts":[{"id":"follow","text":"a"}]})",
            R"({"alerts":{"$byId":{"follow":{"id":"other","text":"b"}}}})",
            R"({"alerts":[{"id":"follow","text":"b"}]})" },
        { "a value that is not an array counts as an empty list", R"({"alerts":"broken"})",
            R"({"alerts":{"$byId":{"follow":{"text":"a"},"gift":null}}})",
            R"({"alerts":[{"id":"follow","text":"a"}]})" },
        { "a missing member counts as an empty list", R"({})", R"({"overlays":{"$byId":{"o1":{"name":"Chat"}}}})",
            R"({"overlays":[{"id":"o1","name":"Chat"}]})" },
        { "elements without a text id stay as they are", R"({"list":[1,{"id":7},{"name":"x"},{"id":"a","v":1}]})",
            R"({"list":{"$byId":{"a":{"v":2}}}})", R"({"list":[1,{"id":7},{"name":"x"},{"id":"a","v":2}]})" },
        { "nested lists by id", R"({"overlays":[{"id":"o1","items":[{"id":"i1","x":1},{"id":"i2","x":2}]}]})",
            R"({"overlays":{"$byId":{"o1":{"items":{"$byId":{"i2":{"x":3}}}}}}})",
            R"({"overlays":[{"id":"o1","items":[{"id":"i1","x":1},{"id":"i2","x":3}]}]})" },
        { "a $byId beside other members is a plain member", R"({"a":[1]})", R"({"a":{"$byId":{"x":{}},"b":1}})",
            R"({"a":{"$byId":{"x":{}},"b":1}})" },
    });
}

// Two pages' patches of two records of one list, applied in either order, keep both changes.
TEST(MergePatch, TwoPagesPatchingTwoRecordsKeepBoth)
{
    auto const stored = Json::parse(R"({"alerts":[{"id":"follow","sound":"old.mp3"},{"id":"gift","text":"old"}]})");
    auto const first = Json::parse(R"({"alerts":{"$byId":{"follow":{"sound":"new.mp3"}}}})");
    auto const second = Json::parse(R"({"alerts":{"$byId":{"gift":{"text":"new"}}}})");
    auto const both = Json::parse(R"({"alerts":[{"id":"follow","sound":"new.mp3"},{"id":"gift","text":"new"}]})");
    EXPECT_EQ(apply_merge_patch(apply_merge_patch(stored, first), second), both);
    EXPECT_EQ(apply_merge_patch(apply_merge_patch(stored, second), first), both);
}
