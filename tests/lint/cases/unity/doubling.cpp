// Another clean file of a unit.
int doubled_twice(int value)
{
    return value * 4;
}
