/* A synthetic run for the reporting library: dh before (offset, tilt,
 * noise, a few outliers) and after (noise) on a grid with patches
 * of unstable terrain, fed to the library the way a program feeds it. */
#ifndef BENCH_REPORT_SYNTHETIC_H
#define BENCH_REPORT_SYNTHETIC_H

#include <vector>

#include "report.h"

#define SYNTHETIC_WEST 400000.0
#define SYNTHETIC_NORTH 5200000.0
#define SYNTHETIC_RES 1.0

/* dh of one phase for every cell, row-major, NaN off stable terrain. */
std::vector<double> synthetic_dh(int rows, int cols, int phase);

/* The stable cells' values of grid, in row order. */
std::vector<double> stable_values(const std::vector<double> &grid);
#endif
