#include "common/app_error.hpp"

#include <cstdio>

int main()
{
    std::puts("VANTO Vovodu Zozurez 0.1.15");
    return 0;
}
