// elevalign's whole run on command lines made from fuzz input, in a mapset
// of small maps.
#define main elevalign_main
#include "main.cpp"
#undef main

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    harness_init();
    static bool seeded = false;
    if (!seeded) {
        harness_seed_maps();
        harness_seal_mapset();
        seeded = true;
    }
    const std::vector<std::string> words = harness_command_line(data, size);
    if (words.empty())
        return -1;
    harness_run_main(elevalign_main, "elevalign", words);
    return 0;
}
