#pragma once

#include <utility>

namespace vanto {

// Runs an action when the scope it guards ends, by return or by exception: for counters and
// table entries that must be undone however a call leaves.
template<class Action> class ScopeExit {
public:
    explicit ScopeExit(Action action)
        : m_action(std::move(action))
    {
    }
    ~ScopeExit() { m_action(); }
    ScopeExit(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit const&) = delete;

private:
    Action m_action;
};

}
