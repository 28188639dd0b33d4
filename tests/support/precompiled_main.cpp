// The program that carries the test programs' shared precompiled header (tests/CMakeLists.txt):
// built like a test program, with the same libraries and flags, so that the header it
// precompiles fits every test that reuses it. It does nothing itself.
int main()
{
    return 0;
}
