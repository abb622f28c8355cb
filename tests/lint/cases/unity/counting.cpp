// A clean file of a unit: the gate analyses it with the unit.
namespace {
int const STEP = 3;
}

int counted(int value)
{
    return value + STEP;
}
