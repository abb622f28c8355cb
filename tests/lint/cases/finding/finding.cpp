// bugprone-integer-division: the half is taken in integers before it becomes a double.
double half(int value)
{
    return value / 2;
}
