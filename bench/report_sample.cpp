/* Writes the figure and prints the summary of a synthetic run, to look at.
 *
 * usage: report_sample FILE.png [rows=1200] [cols=rows]
 */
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
    /* As a program fills it: every stable cell put, the rows into the
     * block means; the synthetic run has no slopes, one class serves. */
    struct dh_survey survey;
    dh_survey_init(&survey, (int64_t)rows * cols, rows, cols, 1, 1);
    std::vector<double> row((size_t)cols);
    for (int phase = DH_BEFORE; phase <= DH_AFTER; phase++) {
        for (int r = 0; r < rows; r++) {
            synthetic_dh_row(rows, cols, phase, r, row.data());
            dh_blockmap_add_row(&survey.maps, phase, r, row.data());
            for (double v : row)
                dh_survey_put(&survey, v, 0);
        }
        dh_survey_finish(&survey, phase);
    }
    report_print_summary(&survey.before, &survey.after);
    struct dh_figure fig = {"elevshift: dz = 0.800 m, dx = 1.20 m, dy = -0.60 m (3 passes)",
                            &survey.maps,    &survey.hist,    &survey.own_hist,
                            survey.before,   survey.after,    SYNTHETIC_WEST,
                            SYNTHETIC_NORTH, SYNTHETIC_RES,   SYNTHETIC_RES,
                            NULL};
    int status = report_write_figure(argv[1], &fig);
    dh_survey_free(&survey);
    return status ? 1 : 0;
}
