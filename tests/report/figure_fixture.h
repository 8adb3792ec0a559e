/* A small figure to draw: a 40 x 60 grid where before is +5 m over the
 * north half and missing in the south, and after is -5 m over the west half
 * and missing in the east. */
#ifndef REPORT_TEST_FIGURE_FIXTURE_H
#define REPORT_TEST_FIGURE_FIXTURE_H

#include <math.h>

#include <vector>

#include "report.h"

/* fig points at the maps and histograms beside it, so a filled fixture must stay where it is: a
   copy would still point into the original. Pair make_figure with free_figure. */
struct figure_fixture {
    dh_blockmap maps;
    dh_histogram hist, own_hist;
    dh_figure fig;
};

inline void make_figure(figure_fixture *f)
{
    const int rows = 40, cols = 60;
    std::vector<double> before, after;
    dh_blockmap_init(&f->maps, rows, cols, REPORT_FIGURE_MAP_SIDE);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            /* Missing cells go into the maps as NaN but are left out of the vectors, which end
               with 1200 values each: 20 x 60 and 40 x 30. */
            dh_blockmap_add(&f->maps, DH_BEFORE, r, c, r < rows / 2 ? 5.0 : NAN);
            dh_blockmap_add(&f->maps, DH_AFTER, r, c, c < cols / 2 ? -5.0 : NAN);
            if (r < rows / 2)
                before.push_back(5.0);
            if (c < cols / 2)
                after.push_back(-5.0);
        }
    f->fig.title = "test figure # one";
    f->fig.maps = &f->maps;
    f->fig.hist = &f->hist;
    /* Each sample holds a single repeated value, so its spread is zero. The statistics come first
       because the histograms are set up from them. */
    f->fig.before = dh_stats_compute(before.data(), (int64_t)before.size(), 1);
    f->fig.after = dh_stats_compute(after.data(), (int64_t)after.size(), 1);
    dh_histogram_init(&f->hist, &f->fig.before, REPORT_FIGURE_BINS);
    dh_histogram_fill(&f->hist, DH_BEFORE, before.data(), (int64_t)before.size());
    dh_histogram_fill(&f->hist, DH_AFTER, after.data(), (int64_t)after.size());
    /* Set up from the after statistics, while the shared histogram above takes both phases on bins
       set up from before. */
    dh_histogram_init(&f->own_hist, &f->fig.after, REPORT_FIGURE_BINS);
    dh_histogram_fill(&f->own_hist, DH_AFTER, after.data(), (int64_t)after.size());
    f->fig.own_hist = &f->own_hist;
    f->fig.west = 500000.0;
    f->fig.north = 4000000.0;
    f->fig.ew_res = f->fig.ns_res = 2.0;
    f->fig.relief = NULL;
}

inline void free_figure(figure_fixture *f)
{
    dh_histogram_free(&f->hist);
    dh_histogram_free(&f->own_hist);
    dh_blockmap_free(&f->maps);
}

#endif
