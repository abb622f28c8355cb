// How long one page's patch that adds 62,193 records with short ids (1 MiB of JSON) takes to
// merge into the stored document, beside parsing the same patch text in the same run: the merge
// goes through an index, so it costs a few parses of the patch at most, however many ids it names.

#include "common/json.hpp"
#include "common/merge_patch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <stdexcept>
#include <string>

namespace {

using namespace vanto;

constexpr int RECORDS = 62'193;
constexpr int ROUNDS = 5;

// Short ids in base 36 ("0000", "0001", ...), as many a page sends for records it added.
std::string short_id(int number)
{
    constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id(4, '0');
    for (auto index = id.size(); index-- > 0; number /= 36)
        id[index] = DIGITS[number % 36];
    return id;
}

// {"rules":{"$byId":{"0000":{},...},"$added":["0000",...]}}
std::string patch_text()
{
    std::string by_id;
    std::string added;
    for (int number = 0; number < RECORDS; ++number) {
        auto id = short_id(number);
        by_id += fmt::format("{}\"{}\":{{}}", number == 0 ? "" : ",", id);
        added += fmt::format("{}\"{}\"", number == 0 ? "" : ",", id);
    }
    return fmt::format(R"({{"rules":{{"{}":{{{}}},"{}":[{}]}}}})", BY_ID_MEMBER, by_id, ADDED_MEMBER, added);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of a few rounds, so that another process taking the core for a moment does not
// count.
template<class Work> double fastest(int rounds, Work const& work)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        work();
        auto took = seconds_since(start);
        if (round == 0 || took < best)
            best = took;
    }
    return best;
}

}

int main(int argc, char** argv)
{
    try {
        // A first argument sets the rounds: one is enough to see a merge that takes minutes.
        int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : ROUNDS;
        auto const text = patch_text();
        auto const patch = Json::parse(text);
        auto const stored = Json::parse(R"({"title":"halo","rules":[]})");
        std::size_t merged_records = 0;
        auto const merge = fastest(rounds, [&] {
            auto merged = apply_merge_patch(stored, patch);
            merged_records = merged["rules"].size();
        });
        if (merged_records != RECORDS)
            throw std::runtime_error(fmt::format("the merge kept {} of {} records", merged_records, RECORDS));
        std::size_t parsed_records = 0;
        auto const parse = fastest(rounds, [&] {
            auto parsed = Json::parse(text);
            parsed_records = parsed["rules"][ADDED_MEMBER].size();
        });
        if (parsed_records != RECORDS)
            throw std::runtime_error(fmt::format("the patch named {} of {} records", parsed_records, RECORDS));
        fmt::print("merge_patch_{}_records: ours {:.1f} ms, anchor {:.1f} ms (parsing the same {} KiB patch), ratio "
                   "{:.3f}\n",
            RECORDS, merge * 1000, parse * 1000, text.size() / 1024, merge / parse);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "bench_merge_patch: %s\n", error.what());
        return 1;
    }
    return 0;
}
