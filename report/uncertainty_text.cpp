/* Where users see a fit's intervals: the note that says why a fit has
 * none or only rough ones, each value with its interval in a line of text
 * (the figure's title), and the lines printed after a run. */
#include "uncertainty.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "gis.h"
#include "report.h"

// Picks at most one note, and sets the plain string and its translatable twin together so the two
// stay in step; uncertainty_print shows only shown_note. A fit without intervals takes precedence
// over capped blocks, since a remark on rough intervals means nothing where there are none. With
// intervals and no cap, both fields keep what they held before the call. r->fit must not be null
// here, although the printing functions below accept that.
void uncertainty_explain(struct uncertainty_report *r, int capped)
{
    if (!r->fit->available && r->at_points) {
        r->note = "Too few blocks of points, or too few points in them, for the bootstrap.";
        r->shown_note = _("too few blocks of points, or too few points in them, for the "
                          "bootstrap.");
    }
    else if (!r->fit->available) {
        r->note = "Too few blocks of cells, or too little in them, for the bootstrap.";
        r->shown_note = _("too few blocks of cells, or too little in them, for the bootstrap.");
    }
    else if (capped) {
        r->note = "The residuals stay correlated over distances too long for the grid to hold "
                  "enough blocks of the size they ask for: the intervals are rough (wider than "
                  "needed with few blocks, too narrow with blocks that are too small).";
        r->shown_note = _("the residuals stay correlated over distances too long for the grid "
                          "to hold enough blocks of the size they ask for: the intervals are "
                          "rough (wider than needed with few blocks, too narrow with blocks "
                          "that are too small).");
    }
}

static const double DEGREES_PER_RADIAN = 180.0 / 3.141592653589793;

// The gate to pass before half_width or varying is read. The order of the tests matters: a value
// held fixed has a negative unknown, which must be ruled out before it indexes told. A half width
// that is infinite or not a number counts as no interval.
static int has_interval(const struct uncertainty_report *r, int i)
{
    const int k = r->values[i].unknown;
    return r->fit && r->fit->available && k >= 0 && r->fit->told[k] &&
           isfinite(r->fit->half_width[k]);
}

// Angles are kept in radians and shown in degrees. The conversion is a pure scaling, so it serves
// half widths and differences as well as the values themselves.
static double shown(const struct transform_interval *v, double x)
{
    return v->angle ? x * DEGREES_PER_RADIAN : x;
}

/* Two significant digits, without an exponent. */
static void format_width(double width, char *text, size_t size)
{
    // The floor of the logarithm gives the place of the leading digit: 0.083 gives -2 and so three
    // decimals, 1.14 gives 0 and one decimal ("1.1"), 12.3 gives 1 and none ("12"). From 100 on
    // the count would turn negative and is held at 0, so all whole digits stay. A width of zero
    // has no logarithm and takes one decimal.
    const int decimals = width > 0.0 ? std::max(0, 1 - (int)floor(log10(width))) : 1;
    snprintf(text, size, "%.*f", decimals, width);
}

static void format_value(const struct transform_interval *v, char *text, size_t size)
{
    if (v->angle)
        snprintf(text, size, "%.4f°", shown(v, v->value));
    else
        snprintf(text, size, "%.3f %s", v->value, report_unit());
}

// Falls back to the bare value when there is no interval; past that test r->fit is known to be set
// and the unknown to be a valid index.
void uncertainty_value_text(const struct uncertainty_report *r, int i, char *text, size_t size)
{
    const struct transform_interval *v = &r->values[i];
    if (!has_interval(r, i)) {
        format_value(v, text, size);
        return;
    }
    char width[32];
    format_width(shown(v, r->fit->half_width[v->unknown]), width, sizeof width);
    if (v->angle)
        snprintf(text, size, "%.4f ± %s°", shown(v, v->value), width);
    else
        snprintf(text, size, "%.3f ± %s %s", v->value, width, report_unit());
}

/* The value corrected for the noise of the predictors and what the fit
 * had still to go, on a line of its own. */
static void print_corrected(const struct uncertainty_report *r,
                            const struct transform_interval *v, const char *space,
                            const char *unit)
{
    // Works on a copy, so the report keeps its uncorrected value. The correction is made in the
    // stored unit, radians for an angle, and format_value converts afterwards.
    struct transform_interval corrected = *v;
    corrected.value = corrected_value(r->fit, v->unknown, v->value);
    char value[64], width[32];
    format_value(&corrected, value, sizeof value);
    format_width(shown(v, corrected_half_width(r->fit, v->unknown)), width, sizeof width);
    G_message(_("  corrected: %s = %s +/- %s%s%s (95 %%)"), v->name, value, width, space, unit);
}

// The cases run from the most specific reason to the least: has_interval is false for the first
// two as well, so testing it earlier would reduce them to "no interval". The negative unknown has
// to go first because the next test uses it as an index.
static void print_value(const struct uncertainty_report *r, int i)
{
    const struct transform_interval *v = &r->values[i];
    char value[64], width[32];
    format_value(v, value, sizeof value);
    if (v->unknown < 0) {
        G_message(_("%s = %s (held fixed: the terrain cannot tell it)"), v->name, value);
        return;
    }
    if (r->fit && r->fit->available && !r->fit->told[v->unknown]) {
        G_message(_("%s = %s (the data cannot tell it: the noise of the slopes drowns what the "
                    "terrain gives)"),
                  v->name, value);
        return;
    }
    if (!has_interval(r, i)) {
        G_message(_("%s = %s (no interval)"), v->name, value);
        return;
    }
    format_width(shown(v, r->fit->half_width[v->unknown]), width, sizeof width);
    const char *space = v->angle ? "" : " ";
    const char *unit = v->angle ? "°" : report_unit();
    if (r->unconverged)
        G_message(_("%s = %s +/- %s%s%s (95 %%, of a fit that did not converge)"), v->name, value,
                  width, space, unit);
    else
        G_message(_("%s = %s +/- %s%s%s (95 %%)"), v->name, value, width, space, unit);
    if (report_wants_corrected())
        print_corrected(r, v, space, unit);
}

/* The first horizontal shift whose interval is wider than a cell, or -1. */
static int wide_horizontal_shift(const struct uncertainty_report *r)
{
    // The larger side of the cell is the measure, and the full interval, twice the half width, is
    // held against it. With cells of 10 by 12, a half width of 5.5 gives 11 and passes, while 6.5
    // gives 13 and is reported.
    const double cell = std::max(r->res_ew, r->res_ns);
    for (int i = 0; i < r->count; i++)
        if (r->values[i].horizontal && has_interval(r, i) &&
            2.0 * r->fit->half_width[r->values[i].unknown] > cell)
            return i;
    return -1;
}

/* The values whose interval includes a difference of the transform
 * across the map, as "dx 1.1 m, dy 0.83 m"; empty when none does. */
static std::string varying_values(const struct uncertainty_report *r)
{
    std::string list;
    for (int i = 0; i < r->count; i++) {
        const struct transform_interval *v = &r->values[i];
        // Written as a negated comparison so that a difference that is not a number is skipped
        // along with zero.
        if (!has_interval(r, i) || !(r->fit->varying[v->unknown] > 0.0))
            continue;
        char width[32];
        format_width(shown(v, r->fit->varying[v->unknown]), width, sizeof width);
        list += (list.empty() ? "" : ", ") + std::string(v->name) + " " + width +
                (v->angle ? "°" : std::string(" ") + report_unit());
    }
    return list;
}

// The warning about a varying transform comes first, then the heading, the values and the notes. A
// null fit is allowed: the values then appear under the heading without intervals.
void uncertainty_print(const struct uncertainty_report *r)
{
    const std::string varying = r->fit && r->fit->available ? varying_values(r) : "";
    if (!varying.empty())
        G_warning(_("The transform differs between the quarters of the map beyond their "
                    "sampling (%s): one transform does not fit the whole map (a rotation, a "
                    "tilt or a warp that the fit leaves out), and the intervals include the "
                    "difference."),
                  varying.c_str());
    if (r->fit && r->fit->available && r->at_points)
        G_message(_("Transform with 95 %% intervals (block bootstrap over the squares above):"));
    else if (r->fit && r->fit->available)
        G_message(_("Transform with 95 %% intervals (block bootstrap: %d blocks of %d x %d cells):"),
                  r->fit->blocks, r->fit->side, r->fit->side);
    else
        G_message(_("Transform, without intervals:"));
    for (int i = 0; i < r->count; i++)
        print_value(r, i);
    // Stays null, and prints nothing, unless a note was set beforehand, as uncertainty_explain
    // does.
    if (r->shown_note)
        G_message(_("Note: %s"), r->shown_note);
    if (r->unconverged)
        G_message(_("Note: the fit did not converge: the transform is its last estimate, and "
                    "the intervals are those of that estimate, not of a converged fit."));
    const int wide = wide_horizontal_shift(r);
    if (wide >= 0)
        G_message(_("The horizontal shift is not significant at this resolution: the 95 %% "
                    "interval of %s is wider than a cell."),
                  r->values[wide].name);
}

// Appends in place to a terminated string. The test on used keeps the unsigned size - used from
// wrapping round, and snprintf cuts the mark to fit: 60 characters in a buffer of 64 leave room
// for three more and the terminator.
void uncertainty_mark_title(const struct uncertainty_report *r, char *title, size_t size)
{
    const size_t used = strlen(title);
    if (r->unconverged && used < size)
        snprintf(title + used, size - used, "%s", _(" (did not converge)"));
}
