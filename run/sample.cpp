/* The bilinear sampler of heights at a map position. */
#include "run.h"

double bilinear_sample_xy(const double *values, const struct grid_info *grid, double x,
                          double y)
{
    struct bilinear_cell cell;
    double h;
    if (!locate_bilinear_cell(grid, x, y, &cell) || !blend_height(values, grid->cols, &cell, &h))
        return NAN;
    return h;
}
