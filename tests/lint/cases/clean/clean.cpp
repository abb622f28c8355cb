// Doubles an int; the result must itself fit in int.
int doubled(int value)
{
    return value * 2;
}
