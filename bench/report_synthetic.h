/* A synthetic run for the reporting library: dh before (offset, tilt,
 * noise, a few blunders) and after (noise) on a grid with patches of
 * unstable terrain, made row by row as a program meets its cells. */
#ifndef BENCH_REPORT_SYNTHETIC_H
#define BENCH_REPORT_SYNTHETIC_H

#include "report.h"

#define SYNTHETIC_WEST 400000.0
#define SYNTHETIC_NORTH 5200000.0
#define SYNTHETIC_RES 1.0

/* dh of one phase for the cols cells of row, NaN off stable terrain; the
 * same for the same arguments. */
void synthetic_dh_row(int rows, int cols, int phase, int row, double *out);

#endif
