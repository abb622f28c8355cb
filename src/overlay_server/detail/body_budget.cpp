#include "overlay_server/detail/body_budget.hpp"

#include <utility>

namespace vanto::overlay::detail {

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
{
}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void BodyBudget::Lease::release()
{
    if (auto* budget = std::exchange(m_budget, nullptr))
        budget->give_back(std::exchange(m_bytes, 0));
}

BodyBudget::Lease BodyBudget::try_take(std::uint64_t bytes)
{
    auto held = m_held.load();
    while (true) {
        bool fits = held == 0 || (held <= m_bytes && bytes <= m_bytes - held);
        if (!fits)
            return {};
        if (m_held.compare_exchange_weak(held, held + bytes))
            return Lease(*this, bytes);
    }
}

void BodyBudget::give_back(std::uint64_t bytes) { m_held.fetch_sub(bytes); }

}
