#include "song_requests/youtube_request_gate.hpp"

#include "common/scope_exit.hpp"

#include <exception>
#include <fmt/format.h>

namespace vanto::song_requests {

namespace {

constexpr char const* YOUTUBE_REQUEST_FAILED = "YouTube request failed.";

void log_thrown(YoutubeRequestGate::Steps const& steps, std::exception_ptr const& error)
{
    if (steps.log)
        steps.log(fmt::format("YouTube request failed: {} thrown", thrown_type_name(error)));
}

// A step that throws fails like one that returns an error, so that those sharing its result
// always get an answer. The answer says only that the request failed: the exception's own
// text may quote what it choked on, and it ends up in a reply. The log hears the type.
template<class Step> auto guarded(Step const& step, YoutubeRequestGate::Steps const& steps) -> decltype(step())
{
    try {
        return step();
    } catch (...) {
        log_thrown(steps, std::current_exception());
        return fail_message(YOUTUBE_REQUEST_FAILED);
    }
}

}

YoutubeRequestGate::YoutubeRequestGate()
    : YoutubeRequestGate(Limits {})
{
}

YoutubeRequestGate::YoutubeRequestGate(Limits limits)
    : m_limits(limits)
{
}

std::optional<Result<Json>> YoutubeRequestGate::add(Keys const& keys, Steps const& steps)
{
    std::unique_lock lock(m_mutex);
    if (m_held >= m_limits.requests)
        return std::nullopt;
    ++m_held;
    // However the call ends, an exception included, the caller stops counting: one counted for
    // ever would lower the bound for good.
    ScopeExit release_held([&] {
        if (!lock.owns_lock())
            lock.lock();
        --m_held;
    });
    if (auto found = m_additions.find(keys.addition); found != m_additions.end()) {
        auto shared = found->second;
        lock.unlock();
        // The addition it shares ended by exception without an answer.
        try {
            return shared.get();
        } catch (...) {
            return fail_message(YOUTUBE_REQUEST_FAILED);
        }
    }
    std::promise<Answer> promise;
    m_additions.emplace(keys.addition, promise.get_future().share());
    ScopeExit leave_table([&] {
        if (!lock.owns_lock())
            lock.lock();
        m_additions.erase(keys.addition);
    });
    lock.unlock();

    Answer answer;
    try {
        answer = run_addition(keys, steps);
    } catch (...) {
        log_thrown(steps, std::current_exception());
        answer = fail_message(YOUTUBE_REQUEST_FAILED);
    }
    // Answered before it leaves the table: whoever found it there is waiting on it.
    promise.set_value(answer);
    return answer;
}

YoutubeRequestGate::Answer YoutubeRequestGate::run_addition(Keys const& keys, Steps const& steps)
{
    if (auto hit = guarded([&]() -> Result<std::optional<Json>> { return steps.cached(); }, steps); hit && *hit)
        return guarded([&] { return steps.enqueue(std::move(**hit)); }, steps);

    std::unique_lock lock(m_mutex);
    Result<Json> track;
    if (auto found = m_resolutions.find(keys.resolution); found != m_resolutions.end()) {
        auto shared = found->second;
        lock.unlock();
        track = shared.get();
    } else {
        if (m_resolutions.size() >= m_limits.resolutions)
            return std::nullopt;
        std::promise<Result<Json>> promise;
        m_resolutions.emplace(keys.resolution, promise.get_future().share());
        ScopeExit leave_table([&] {
            if (!lock.owns_lock())
                lock.lock();
            m_resolutions.erase(keys.resolution);
            lock.unlock();
        });
        lock.unlock();
        track = guarded(steps.resolve, steps);
        promise.set_value(track);
    }
    if (!track)
        return track;
    return guarded([&] { return steps.enqueue(std::move(*track)); }, steps);
}

}
