/* Writes the figure and prints the summary of a synthetic run, to look at.
 *
 * usage: report_sample FILE.png [rows=1200] [cols=rows]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "gis.h"
#include "report_synthetic.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE.png [rows] [cols]\n", argv[0]);
        return 2;
    }
    G_gisinit(argv[0]);
    int rows = argc > 2 ? atoi(argv[2]) : 1200;
    int cols = argc > 3 ? atoi(argv[3]) : rows;
    struct dh_blockmap maps;
    dh_blockmap_init(&maps, rows, cols, REPORT_FIGURE_MAP_SIDE);
    struct dh_histogram hist;
    struct dh_stats stats[2];
    std::vector<double> row((size_t)cols), dh;
    for (int phase = DH_BEFORE; phase <= DH_AFTER; phase++) {
        dh.clear();
        for (int r = 0; r < rows; r++) {
            synthetic_dh_row(rows, cols, phase, r, row.data());
            dh_blockmap_add_row(&maps, phase, r, row.data());
            for (double v : row)
                if (!isnan(v))
                    dh.push_back(v);
        }
        stats[phase] = dh_stats_compute(dh.data(), (int64_t)dh.size(), 1);
        if (phase == DH_BEFORE)
            dh_histogram_init(&hist, &stats[DH_BEFORE], REPORT_FIGURE_BINS);
        dh_histogram_fill(&hist, phase, dh.data(), (int64_t)dh.size());
    }
    report_print_summary(&stats[DH_BEFORE], &stats[DH_AFTER]);
    struct dh_figure fig = {"elevshift: dz = 0.800 m, dx = 1.20 m, dy = -0.60 m (3 passes)",
                            &maps, &hist, stats[DH_BEFORE], stats[DH_AFTER],
                            SYNTHETIC_WEST, SYNTHETIC_NORTH, SYNTHETIC_RES, SYNTHETIC_RES};
    int status = report_write_figure(argv[1], &fig);
    dh_histogram_free(&hist);
    dh_blockmap_free(&maps);
    return status ? 1 : 0;
}
