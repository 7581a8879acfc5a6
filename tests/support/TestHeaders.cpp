// No tests of its own: the program that holds GoogleTest's headers
// precompiled, once, for every test program.
