// Shared parts of the fuzz targets: a temporary mapset seeded with a few
// small maps, runs that survive the host's fatal errors, and command lines
// made from fuzz input.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// Runs fn and returns its status; a fatal error or --help ends it early
// with the status the host gives. Afterwards every map is closed, the
// declared interface forgotten and the mapset put back.
int harness_run(const std::function<int()> &fn);

// The entry point of a command-line target: program's main run on the
// command line the input makes, in the seeded mapset; -1 for an input
// that makes none.
int harness_fuzz_main(int (*main_fn)(int, char **), const char *program, const uint8_t *data,
                      size_t size);

// Stores the input as the file NAME of the mapset (which is put back to
// empty after every run) and returns its path.
std::string harness_store_input(const char *name, const uint8_t *data, size_t size);

#endif
