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

// Makes an empty temporary mapset the current mapset and the working
// directory, routes the host's exits through an exception, and starts the
// host library. Later calls do nothing.
void harness_init(void);

// The mapset's path, with a trailing slash.
const std::string &harness_mapset(void);

// Fills the mapset with small maps for command lines to name: a and b
// (two views of a hill), m (a stable mask), n (all null), i (Int16 with a
// nodata value), the transform file t.txt, and the region of a.
void harness_seed_maps(void);

// From now on the mapset is put back to its present files after every run.
void harness_seal_mapset(void);

// Runs fn and returns its status; a fatal error or --help ends it early
// with the status the host gives. Afterwards every map is closed, the
// declared interface forgotten and the mapset put back.
int harness_run(const std::function<int()> &fn);

// The words of a command line, one per line (or NUL-separated); empty when
// the input names a path outside the mapset or asks for more passes than a
// run should take.
std::vector<std::string> harness_command_line(const uint8_t *data, size_t size);

// Runs a program's main on the words, with argv[0] = program.
int harness_run_main(int (*main_fn)(int, char **), const char *program,
                     const std::vector<std::string> &words);

#endif
