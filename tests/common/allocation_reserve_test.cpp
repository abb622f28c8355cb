// The address space held back for allocation failures comes back only once no failure is
// unwinding: taken back while one still unwinds, by a thread that has nothing to do with it,
// it would leave that unwinding without the room it was given up for, and a destructor that
// allocates there would end the process.
#include "common/allocator_settings.hpp"

#include <exception>
#include <gtest/gtest.h>
#include <latch>
#include <new>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using namespace vanto;

// What the allocator does when an allocation fails: the program's new-handler.
[[noreturn]] void fail_an_allocation()
{
    std::get_new_handler()();
    throw std::logic_error("the new-handler returned");
}

enum class Unwinding {
    InItsCatch, // the failure's handler still runs
    AfterASecondFailure, // its unwinding failed to allocate too, and that second failure is over
    HeldAsExceptionPointer, // caught, and kept past its handler to be thrown again elsewhere
};

void PrintTo(Unwinding unwinding, std::ostream* out) { *out << static_cast<int>(unwinding); }

class AllocationReserve : public ::testing::TestWithParam<Unwinding> {
protected:
    void SetUp() override
    {
        keep_reserve_for_allocation_failures();
        ASSERT_TRUE(allocation_reserve_held());
    }
};

// Thread A gives the reserve up and is held unwinding while thread B (this one) tries to take
// it back: B must not, and the reserve is back as soon as A is done.
TEST_P(AllocationReserve, ComesBackOnlyOnceNoFailureIsUnwinding)
{
    auto const unwinding_kind = GetParam();
    std::latch unwinding(1);
    std::latch tried(1);
    std::exception_ptr kept;
    std::thread failing([&] {
        try {
            fail_an_allocation();
        } catch (std::bad_alloc const&) {
            if (unwinding_kind == Unwinding::AfterASecondFailure) {
                try {
                    fail_an_allocation();
                } catch (std::bad_alloc const&) {
                }
            }
            if (unwinding_kind == Unwinding::HeldAsExceptionPointer)
                kept = std::current_exception();
            unwinding.count_down();
            tried.wait();
        }
    });
    unwinding.wait();
    EXPECT_FALSE(allocation_reserve_held());
    EXPECT_FALSE(hold_allocation_reserve());
    EXPECT_FALSE(allocation_reserve_held());
    tried.count_down();
    failing.join();
    if (unwinding_kind == Unwinding::HeldAsExceptionPointer) {
        EXPECT_FALSE(hold_allocation_reserve());
        kept = nullptr;
    }
    EXPECT_TRUE(allocation_reserve_held());
}

INSTANTIATE_TEST_SUITE_P(Failures, AllocationReserve,
    ::testing::Values(Unwinding::InItsCatch, Unwinding::AfterASecondFailure, Unwinding::HeldAsExceptionPointer),
    [](auto const& info) {
        switch (info.param) {
        case Unwinding::InItsCatch:
            return "InItsCatch";
        case Unwinding::AfterASecondFailure:
            return "AfterASecondFailure";
        case Unwinding::HeldAsExceptionPointer:
            return "HeldAsExceptionPointer";
        }
        return "Unknown";
    });

}
