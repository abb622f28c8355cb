// A type the compiler has never seen: the file cannot be analysed.
unknown_type doubled(int value)
{
    return value * 2;
}
