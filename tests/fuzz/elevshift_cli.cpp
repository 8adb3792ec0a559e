// elevshift's whole run on command lines made from fuzz input, in a mapset
// of small maps.
#define main elevshift_main
#include "main.cpp"
#include "options.cpp"
#include "points_run.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return harness_fuzz_main(elevshift_main, "elevshift", data, size);
}
