#pragma once

#include <memory>
#include <utility>

namespace vanto::webcast {

// An optional nested record held on the heap. Records nest themselves (a user holds users,
// a text holds users), and a message holds dozens of optional records, so keeping them
// inline would make every record huge. Copying a Box copies the record: nothing is shared.
template<class T> class Box {
public:
    Box() = default;
    explicit Box(T value)
        : m_value(std::make_unique<T>(std::move(value)))
    {
    }
    Box(Box const& other)
        : m_value(other.m_value ? std::make_unique<T>(*other.m_value) : nullptr)
    {
    }
    Box(Box&&) noexcept = default;
    Box& operator=(Box const& other)
    {
        if (this != &other)
            m_value = other.m_value ? std::make_unique<T>(*other.m_value) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    bool has_value() const { return m_value != nullptr; }
    explicit operator bool() const { return has_value(); }

    T& operator*() { return *m_value; }
    T const& operator*() const { return *m_value; }
    T* operator->() { return m_value.get(); }
    T const* operator->() const { return m_value.get(); }
    T* get() { return m_value.get(); }
    T const* get() const { return m_value.get(); }

    // Makes the record present (freshly made) when absent, and returns it.
    T& ensure()
    {
        if (!m_value)
            m_value = std::make_unique<T>();
        return *m_value;
    }
    void reset() { m_value.reset(); }

    friend bool operator==(Box const& left, Box const& right)
    {
        if (!left.m_value || !right.m_value)
            return !left.m_value && !right.m_value;
        return *left.m_value == *right.m_value;
    }

private:
    std::unique_ptr<T> m_value;
};

}
