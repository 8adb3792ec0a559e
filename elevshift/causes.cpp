/* Why a run found too few stable cells: the stable rule's tests counted one
 * after the other over the grid, and the line that names the first of them
 * that leaves too few cells, with what would keep some. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>

#include "gis.h"
#include "nkcoreg.h"

/* Keeps the STABLE_CENSUS_KEPT largest values seen in top, largest first
 * (NaN: an empty place). */
static void keep_largest(double *top, double value)
{
    for (int i = 0; i < STABLE_CENSUS_KEPT; i++) {
        // An empty place takes the value at once, since a comparison with NaN is false and could
        // not let it in. A value equal to an entry moves on past it, so equal slopes of several
        // cells each hold a place and the last entry counts cells, not distinct slopes.
        if (isnan(top[i]) || value > top[i]) {
            // Runs from the end so that each entry is copied before it is overwritten; the last
            // one drops out. With 9, 7, 4 held in three places, an 8 gives 9, 8, 7.
            for (int j = STABLE_CENSUS_KEPT - 1; j > i; j--)
                top[j] = top[j - 1];
            top[i] = value;
            return;
        }
    }
}

// The mirror of keep_largest: smallest first, NaN again an empty place, and equal values each
// kept.
static void keep_smallest(double *bottom, double value)
{
    for (int i = 0; i < STABLE_CENSUS_KEPT; i++) {
        if (isnan(bottom[i]) || value < bottom[i]) {
            for (int j = STABLE_CENSUS_KEPT - 1; j > i; j--)
                bottom[j] = bottom[j - 1];
            bottom[i] = value;
            return;
        }
    }
}

/* Counts in the order of base_valid's tests; the slope of a cell is derived
 * only once the mask and both heights have let it through. */
struct stable_census census_stable_cells(const struct raster_buf *moving,
                                         const struct raster_buf *reference,
                                         const unsigned char *mask, const struct grid_info *grid,
                                         double slope_min, double slope_max)
{
    struct stable_census c = {0, 0, 0, 0, 0, 0, {0}, {0}};
    // Places stay NaN when fewer cells have a slope than there are places. explain_census turns to
    // the slope bounds only once sloped has reached STABLE_CENSUS_KEPT, so every place is filled
    // by the time they are read.
    for (int i = 0; i < STABLE_CENSUS_KEPT; i++)
        c.steepest[i] = c.gentlest[i] = nk_nan;
    for (int row = 0; row < grid->rows; row++)
        for (int col = 0; col < grid->cols; col++) {
            const int64_t i = (int64_t)row * grid->cols + col;
            // Counted ahead of the mask test, unlike the other counts, so that 0 means the moving
            // map has no value anywhere on the grid. The counts after it are nested: each is at
            // most the one before.
            c.moving += !isnan(moving->values[i]);
            if (mask[i] == 0)
                continue;
            c.masked++;
            if (isnan(moving->values[i]))
                continue;
            c.masked_moving++;
            if (isnan(reference->values[i]))
                continue;
            c.both++;
            // terrain_at sets no slope bounds, so p and q are also there for slopes outside
            // slope_min and slope_max, which the two lists need to name a bound that works.
            const struct terrain_cell t = terrain_at(reference->values, grid, row, col);
            // A level cell has slope 0 but NaN for p and q, so it is left out here and never
            // appears as the gentlest slope.
            if (isnan(t.slope) || isnan(t.p) || isnan(t.q))
                continue;
            c.sloped++;
            keep_largest(c.steepest, t.slope);
            keep_smallest(c.gentlest, t.slope);
            // Both bounds are inclusive.
            c.within += t.slope >= slope_min && t.slope <= slope_max;
        }
    return c;
}

/* The slope bounds left too few of the cells with a slope: which bound,
 * and the value of it that keeps enough (rounded to what is printed, on
 * the side that keeps them). */
static void explain_slope_bounds(const struct stable_census *c, double slope_min,
                                 double slope_max, char *text, size_t size)
{
    // The last place holds the STABLE_CENSUS_KEPT-th largest or smallest slope, so a bound set at
    // that value lets at least that many cells through.
    const int last = STABLE_CENSUS_KEPT - 1;
    // One bound is blamed alone only when no slope lies beyond the other, as otherwise moving it
    // might not be enough. With slope_min=20 and a last steepest of 12.3456, floor prints 12.345,
    // which still admits that cell, where rounding to 12.346 would lose it; slope_max uses ceil
    // for the same reason.
    if (slope_min > slope_max)
        snprintf(text, size,
                 _("slope_min=%g is above slope_max=%g: no slope lies between them. The "
                   "slopes of the %" PRId64 " stable cells with both heights lie between %.3f "
                   "and %.3f degrees."),
                 slope_min, slope_max, c->sloped, c->gentlest[0], c->steepest[0]);
    else if (c->steepest[last] < slope_min && c->steepest[0] <= slope_max)
        snprintf(text, size,
                 _("slope_min=%g leaves only %" PRId64 " of the %" PRId64 " stable cells with "
                   "both heights: the largest slope found is %.3f degrees, and slope_min=%.3f "
                   "or lower keeps at least %d cells."),
                 slope_min, c->within, c->sloped, c->steepest[0],
                 floor(c->steepest[last] * 1000.0) / 1000.0, STABLE_CENSUS_KEPT);
    else if (c->gentlest[last] > slope_max && c->gentlest[0] >= slope_min)
        snprintf(text, size,
                 _("slope_max=%g leaves only %" PRId64 " of the %" PRId64 " stable cells with "
                   "both heights: the smallest slope found is %.3f degrees, and slope_max=%.3f "
                   "or higher keeps at least %d cells."),
                 slope_max, c->within, c->sloped, c->gentlest[0],
                 ceil(c->gentlest[last] * 1000.0) / 1000.0, STABLE_CENSUS_KEPT);
    else
        snprintf(text, size,
                 _("slope_min=%g and slope_max=%g leave only %" PRId64 " of the %" PRId64
                   " stable cells with both heights, whose slopes lie between %.3f and %.3f "
                   "degrees: widen the bounds."),
                 slope_min, slope_max, c->within, c->sloped, c->gentlest[0], c->steepest[0]);
}

/* The first of the rule's tests that leaves too few cells. */
static void explain_census(const struct stable_census *c, const struct census_names *names,
                           double slope_min, double slope_max, char *text, size_t size)
{
    // The order matters: a moving count of 0 makes masked_moving 0 as well, so the missing overlap
    // with the whole grid has to be tested before the one with the stable terrain.
    if (c->masked == 0)
        snprintf(text, size,
                 _("No stable cell: the stable mask <%s> is null or 0 on every cell of the "
                   "grid of <%s>."),
                 names->mask, names->reference);
    else if (c->masked < STABLE_CENSUS_KEPT)
        snprintf(text, size,
                 _("The stable mask <%s> sets too few cells: %" PRId64 " of the grid of <%s>, "
                   "where a fit needs at least %d."),
                 names->mask, c->masked, names->reference, STABLE_CENSUS_KEPT);
    else if (c->moving == 0)
        snprintf(text, size,
                 _("The moving map <%s> does not overlap the reference <%s>: it has no value on "
                   "any cell of its grid."),
                 names->moving, names->reference);
    else if (c->masked_moving < STABLE_CENSUS_KEPT)
        snprintf(text, size,
                 _("The moving map <%s> does not overlap the stable terrain: it has a value on "
                   "only %" PRId64 " of the %" PRId64 " cells that the stable mask <%s> sets."),
                 names->moving, c->masked_moving, c->masked, names->mask);
    else if (c->both < STABLE_CENSUS_KEPT)
        snprintf(text, size,
                 _("No cell with both heights: the reference <%s> has a value on only %" PRId64
                   " of the %" PRId64 " stable cells where the moving map <%s> has one."),
                 names->reference, c->both, c->masked_moving, names->moving);
    else if (c->sloped < STABLE_CENSUS_KEPT)
        snprintf(text, size,
                 _("The reference <%s> gives a slope and an aspect on only %" PRId64 " of the "
                   "%" PRId64 " stable cells with both heights: a cell needs its 3 x 3 "
                   "neighbours without a null and inside the grid, and a level cell has no "
                   "aspect."),
                 names->reference, c->sloped, c->both);
    else
        explain_slope_bounds(c, slope_min, slope_max, text, size);
}

// Does not return, as G_fatal_error ends the run. The bounds must be those the census was taken
// with, since within was counted against them.
void refuse_too_few_stable_cells(const struct stable_census *census,
                                 const struct census_names *names, double slope_min,
                                 double slope_max)
{
    // snprintf cuts a longer text, as long map names could make it, to this size.
    char cause[1024];
    explain_census(census, names, slope_min, slope_max, cause, sizeof cause);
    // The cause goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    G_fatal_error("%s\n%s", _("Not enough valid pixels in mask to estimate coefficients."),
                  cause);
}
