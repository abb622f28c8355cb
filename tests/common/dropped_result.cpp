// Compiled, never linked, by the dropped-result tests in this folder: with warnings as
// errors, a Result that nobody looks at does not build, and an explicit discard does.
#include "common/app_error.hpp"

vanto::Result<void> store_something();
vanto::Result<int> count_something();

void caller()
{
    // The intended discard: a cast to void, which builds.
    (void)store_something();
    if (auto counted = count_something())
        (void)*counted;
#if defined(DROP_RESULT_VOID)
    store_something();
#elif defined(DROP_RESULT_INT)
    count_something();
#endif
}
