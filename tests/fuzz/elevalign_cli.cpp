// elevalign's whole run on command lines made from fuzz input, in a mapset
// of small maps.
#define main elevalign_main
#include "main.cpp"
#include "options.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return harness_fuzz_main(elevalign_main, "elevalign", data, size);
}
