/* The survey of a run's stable cells: its figures by slope class against a
 * sorting oracle, and the bins of the two histograms. */
#include <math.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "support.h"

namespace {

TEST(DhSlopeClass, ABoundBelongsToTheClassAboveIt)
{
    const struct {
        double slope;
        int slope_class;
    } cases[] = {
        {0.0, 0},  {nextafter(5.0, 0.0), 0}, {5.0, 1},  {10.0, 2}, {nextafter(20.0, 0.0), 2},
        {20.0, 3}, {30.0, 4},                {44.9, 4}, {45.0, 5}, {90.0, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dh_slope_class(c.slope), c.slope_class) << c.slope;
}

/* The class from tan^2 is the class of the slope in degrees, but within a
 * hair of a bound, where only the degrees can tell: on a sweep of slopes
 * and on slopes a few steps of rounding from each bound. */
TEST(DhSlopeClass, FromTheTangentIsTheClassOfTheDegreesOrLeftToThem)
{
    for (int b = 1; b < DH_SLOPE_CLASSES; b++) {
        const double t = tan(dh_slope_bounds[b] * (M_PI / 180.0));
        EXPECT_NEAR(dh_slope_bounds_tan2[b], t * t, 1e-15) << dh_slope_bounds[b];
    }
    std::vector<double> slopes;
    for (double s = 0.0; s < 89.9; s += 0.0137)
        slopes.push_back(s);
    for (int b = 1; b < DH_SLOPE_CLASSES; b++)
        for (double step : {-1e-4, -1e-6, -1e-9, 0.0, 1e-9, 1e-6, 1e-4})
            slopes.push_back(dh_slope_bounds[b] * (1.0 + step));
    auto from_nearest_bound = [](double degrees) {
        double nearest = INFINITY;
        for (int b = 1; b < DH_SLOPE_CLASSES; b++)
            nearest = fmin(nearest, fabs(degrees / dh_slope_bounds[b] - 1.0));
        return nearest;
    };
    int left = 0;
    for (double s : slopes) {
        const double t = tan(s * (M_PI / 180.0));
        const double tan2 = t * t;
        const double degrees = atan(sqrt(tan2)) * 180.0 / M_PI;
        const int c = dh_slope_class_of_tan2(tan2);
        if (c < 0) {
            left++;
            EXPECT_LT(from_nearest_bound(degrees), 1e-6) << s;
            continue;
        }
        EXPECT_EQ(c, dh_slope_class(degrees)) << s;
        EXPECT_EQ(c, dh_slope_class((float)degrees)) << s;
    }
    EXPECT_LE(left, 5 * 5) << "left to the degrees";
    EXPECT_GE(left, 5 * 3) << "a bound and the slopes a hair from it";
}

/* One phase as a run puts it: dh and the slope of each cell. */
struct phase_values {
    std::vector<double> dh, slope;
};

/* Each class its own offset and spread, so that a value parted from its
 * class shows in the figures; slopes on the bounds and just below them
 * among the rest. With steep false, nothing at 30 degrees or over. */
phase_values make_phase(int n, bool steep, unsigned seed)
{
    std::mt19937 rng(seed);
    const double top = steep ? 90.0 : 30.0;
    std::uniform_real_distribution<double> any_slope(0.0, top);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double on_bounds[] = {0, 5, 10, 20, 30, 45};
    phase_values p;
    for (int i = 0; i < n; i++) {
        double s = any_slope(rng);
        if (i % 7 == 0) {
            s = on_bounds[(size_t)(i / 7) % 6];
            if (i % 2)
                s = nextafter(s, 0.0);
            if (s >= top)
                s = 0.0;
        }
        const int c = dh_slope_class(s);
        p.slope.push_back(s);
        p.dh.push_back(0.1 * c + (0.05 + 0.2 * c) * noise(rng));
    }
    return p;
}

void expect_by_slope(const dh_class_figures got[DH_SLOPE_CLASSES], const phase_values &p,
                     const char *phase)
{
    const std::vector<support::figures> want = support::sorted_figures_by_slope(p.dh, p.slope);
    for (int c = 0; c < DH_SLOPE_CLASSES; c++) {
        SCOPED_TRACE(std::string(phase) + " class " + std::to_string(c));
        EXPECT_EQ(got[c].count, want[(size_t)c].count);
        if (want[(size_t)c].count == 0) {
            EXPECT_TRUE(isnan(got[c].median));
            EXPECT_TRUE(isnan(got[c].nmad));
            continue;
        }
        /* Order statistics are exact. */
        EXPECT_EQ(got[c].median, want[(size_t)c].median);
        EXPECT_EQ(got[c].nmad, want[(size_t)c].nmad);
    }
}

/* Before fills every class; after leaves the steep ones empty and has
 * cells without a value (NaN) or with an infinite one, which no class
 * takes. Three threads share the values of each class unevenly. */
TEST(DhSurvey, FiguresBySlopeMatchTheSortingOracle)
{
    const phase_values before = make_phase(20000, true, 5), after = make_phase(15000, false, 6);
    dh_survey s;
    dh_survey_init(&s, 20000, 1, 20000, 0, 3);
    for (size_t i = 0; i < before.dh.size(); i++)
        dh_survey_put(&s, before.dh[i], dh_slope_class(before.slope[i]));
    dh_survey_finish(&s, DH_BEFORE);
    for (size_t i = 0; i < after.dh.size(); i++) {
        if (i % 1000 == 3)
            dh_survey_put(&s, i % 2 ? NAN : -INFINITY, dh_slope_class(after.slope[i]));
        dh_survey_put(&s, after.dh[i], dh_slope_class(after.slope[i]));
    }
    dh_survey_finish(&s, DH_AFTER);

    expect_by_slope(s.by_slope[DH_BEFORE], before, "before");
    expect_by_slope(s.by_slope[DH_AFTER], after, "after");
    EXPECT_EQ(s.after.count, (int64_t)after.dh.size());
    EXPECT_EQ(s.by_slope[DH_AFTER][DH_SLOPE_CLASSES - 1].count, 0);
    dh_survey_free(&s);
}

/* Values filled in place and then taken keep what puts of the same values
 * in the same order keep: not finite ones left out, the rest in order with
 * their classes, after values put before them; an empty room takes
 * nothing. */
TEST(DhSurvey, ValuesTakenInPlaceAreThoseThatPutsKeep)
{
    const std::vector<std::vector<double>> chunks = {
        {1.5, -2.0, 3.25}, {}, {NAN, 4.0, INFINITY, -INFINITY, 5.5}, {NAN}, {6.0}};
    dh_survey put, taken;
    dh_survey_init(&put, 32, 1, 32, 0, 2);
    dh_survey_init(&taken, 32, 1, 32, 0, 2);
    dh_survey_put(&put, 0.5, 4);
    dh_survey_put(&taken, 0.5, 4);
    int next_class = 0;
    for (const std::vector<double> &chunk : chunks) {
        unsigned char *classes;
        double *dh = dh_survey_room(&taken, (int64_t)chunk.size(), &classes);
        for (size_t i = 0; i < chunk.size(); i++) {
            const int c = next_class++ % DH_SLOPE_CLASSES;
            dh_survey_put(&put, chunk[i], c);
            dh[i] = chunk[i];
            classes[i] = (unsigned char)c;
        }
        dh_survey_take(&taken, (int64_t)chunk.size());
    }
    ASSERT_EQ(taken.filled, put.filled);
    EXPECT_EQ(taken.filled, 7);
    for (int64_t k = 0; k < put.filled; k++) {
        EXPECT_EQ(taken.dh[k], put.dh[k]) << k;
        EXPECT_EQ(taken.slope_class[k], put.slope_class[k]) << k;
    }
    dh_survey_free(&put);
    dh_survey_free(&taken);
}

/* After, ten times narrower than before: the shared bins hold both on
 * before's range, the own bins hold after alone on its own. */
TEST(DhSurvey, AfterIsBinnedOnItsOwnRangeBesideBeforesBins)
{
    std::mt19937 rng(9);
    std::normal_distribution<double> before_noise(1.5, 1.0), after_noise(0.2, 0.1);
    const int n = 4000;
    dh_survey s;
    dh_survey_init(&s, n, 40, 100, 1, 1);
    for (int phase = DH_BEFORE; phase <= DH_AFTER; phase++) {
        for (int i = 0; i < n; i++)
            dh_survey_put(&s, phase == DH_BEFORE ? before_noise(rng) : after_noise(rng), 0);
        dh_survey_finish(&s, phase);
    }
    const double shared = fabs(s.before.median) + 4.0 * s.before.nmad;
    const double own = fabs(s.after.median) + 4.0 * s.after.nmad;
    EXPECT_EQ(s.hist.hi, shared);
    EXPECT_EQ(s.own_hist.lo, -own);
    EXPECT_EQ(s.own_hist.hi, own);
    EXPECT_EQ(s.own_hist.nbins, s.hist.nbins);

    int64_t binned[2] = {0, 0}, own_binned = 0, own_before = 0;
    int shared_bins_used = 0, own_bins_used = 0;
    for (int i = 0; i < s.hist.nbins; i++) {
        binned[DH_BEFORE] += s.hist.count[DH_BEFORE][i];
        binned[DH_AFTER] += s.hist.count[DH_AFTER][i];
        own_binned += s.own_hist.count[DH_AFTER][i];
        own_before += s.own_hist.count[DH_BEFORE][i];
        shared_bins_used += s.hist.count[DH_AFTER][i] > 0;
        own_bins_used += s.own_hist.count[DH_AFTER][i] > 0;
    }
    for (int phase = DH_BEFORE; phase <= DH_AFTER; phase++)
        EXPECT_EQ(binned[phase] + s.hist.below[phase] + s.hist.above[phase], n) << phase;
    EXPECT_EQ(own_binned + s.own_hist.below[DH_AFTER] + s.own_hist.above[DH_AFTER], n);
    EXPECT_EQ(own_before, 0);
    /* On the shared bins after is a spike of a few bins; on its own it
     * spreads over half of them and more. */
    EXPECT_LT(shared_bins_used, 25);
    EXPECT_GT(own_bins_used, 60);
    dh_survey_free(&s);
}

} // namespace
