/* The whole-grid arrays of a run bounded in memory: what an array given
 * back by hg_shrink_cells leaves for the arrays after it. Each case runs in
 * a child process, since a bounded run lasts as long as its process. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "hg_memory.h"
#include "internal.h"

namespace {

const int64_t MIB = 1 << 20;

// Whether addr lies in a mapping of a file (a work file) rather than in
// anonymous memory.
bool in_a_file(const void *addr)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return false;
    char line[512];
    bool file = false;
    while (fgets(line, sizeof line, maps)) {
        unsigned long from, to, inode;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %lu", &from, &to, &inode) != 3)
            continue;
        if ((uintptr_t)addr >= from && (uintptr_t)addr < to)
            file = inode != 0;
    }
    fclose(maps);
    return file;
}

// Values 0, 1, 2, ... in the first n doubles.
void fill(double *a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        a[i] = (double)i;
}

bool holds_its_values(const double *a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        if (a[i] != (double)i)
            return false;
    return true;
}

// A budget of 64 MiB keeps 32 MiB of arrays in memory: an array of 24 MiB
// leaves no room for one of 16 MiB until it is cut to 8 MiB. The cut
// arrays, in memory or in a file, keep their values and are freed as
// usual. Exits with 0 when all of it holds.
[[noreturn]] void shrink_in_a_bounded_run(void)
{
    hostgis_begin_bounded(64 * MIB);
    const int64_t n24 = 24 * MIB / 8, n8 = 8 * MIB / 8, n16 = 16 * MIB / 8;
    double *a = (double *)hg_malloc_cells(n24, sizeof(double));
    fill(a, n24);
    double *b = (double *)hg_malloc_cells(n16, sizeof(double));
    const bool b_in_file = !in_a_file(a) && in_a_file(b);
    G_free(b);
    a = (double *)hg_shrink_cells(a, n8, sizeof(double));
    double *c = (double *)hg_malloc_cells(n16, sizeof(double));
    const bool c_in_memory = !in_a_file(c);
    const bool a_kept = holds_its_values(a, n8);
    double *heights = (double *)hostgis_malloc_heights(n16);
    fill(heights, n16);
    heights = (double *)hg_shrink_cells(heights, n8 + 3, sizeof(double));
    const bool heights_kept = in_a_file(heights) && holds_its_values(heights, n8 + 3);
    G_free(a);
    G_free(c);
    G_free(heights);
    fprintf(stderr, "b in a file %d, c in memory %d, a kept %d, heights kept %d\n", b_in_file,
            c_in_memory, a_kept, heights_kept);
    exit(b_in_file && c_in_memory && a_kept && heights_kept ? 0 : 1);
}

TEST(WorkArrays, WhatAShrunkArrayGivesBackKeepsTheNextInMemory)
{
    EXPECT_EXIT(shrink_in_a_bounded_run(), ::testing::ExitedWithCode(0),
                "b in a file 1, c in memory 1, a kept 1, heights kept 1");
}

} // namespace
