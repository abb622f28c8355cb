// bugprone-integer-division, in the second file of a unit: the finding names this file.
double halved(int value)
{
    return value / 2;
}
