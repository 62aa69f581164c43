// The unsigned program that the Authenticode fixtures are made from.
int main()
{
    return 0;
}
