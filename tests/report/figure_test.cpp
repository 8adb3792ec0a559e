/* The figure: a PNG whose maps sit the right way round in the right
 * colours. */
#include <math.h>

#include <set>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "support.h"
#include "figure_fixture.h"
#include "report.h"

namespace {

struct pixel_group {
    double count = 0, row = 0, col = 0; /* mean row and column */
    void add(int r, int c)
    {
        count++;
        row += (r - row) / count;
        col += (c - col) / count;
    }
};

bool near_colour(const unsigned char *rgb, int r, int g, int b)
{
    return abs(rgb[0] - r) <= 8 && abs(rgb[1] - g) <= 8 && abs(rgb[2] - b) <= 8;
}

TEST(Figure, MapsInScaleColoursTheRightWayRound)
{
    figure_fixture f;
    make_figure(&f);
    std::string dir = support::make_temp_dir("hostgis_test"), path = dir + "/fig.png";
    ASSERT_EQ(report_write_figure(path.c_str(), &f.fig), 0);
    free_figure(&f);
    EXPECT_EQ(support::dir_entries(dir), std::set<std::string>{"fig.png"});

    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    ASSERT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(ds)), "PNG");
    int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    ASSERT_GE(GDALGetRasterCount(ds), 3);
    std::vector<unsigned char> rgb((size_t)w * (size_t)h * 3);
    ASSERT_EQ(GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, rgb.data(), w, h, GDT_Byte, 3,
                                  nullptr, 3, 3 * w, 1),
              CE_None);
    GDALClose(ds);

    /* The maps fill the upper half of the page: before on the left, after
     * on the right. */
    pixel_group red, blue, grey_left, grey_right;
    for (int r = 0; r < h / 2; r++)
        for (int c = 0; c < w; c++) {
            const unsigned char *p = &rgb[3 * ((size_t)r * (size_t)w + (size_t)c)];
            if (near_colour(p, 178, 24, 43) && c < w / 2)
                red.add(r, c);
            else if (near_colour(p, 33, 102, 172) && c > w / 2)
                blue.add(r, c);
            else if (near_colour(p, 205, 205, 205))
                (c < w / 2 ? grey_left : grey_right).add(r, c);
        }
    ASSERT_GT(red.count, 10000);
    ASSERT_GT(blue.count, 10000);
    ASSERT_GT(grey_left.count, 10000);
    ASSERT_GT(grey_right.count, 10000);
    EXPECT_LT(red.row, grey_left.row) << "before: north must be up";
    EXPECT_LT(blue.col, grey_right.col) << "after: west must be left";
    system(("rm -rf '" + dir + "'").c_str());
}

/* The colour scale of a phase is its own: three NMADs, the largest |dh|
 * when there is no spread, one metre when there is nothing. */
TEST(Figure, ColourScaleFollowsTheFiguresOfItsPhase)
{
    const struct {
        const char *what;
        double median, nmad, min, max, limit;
    } cases[] = {
        {"before", 1.5, 1.25, -6, 9, 3.75},
        {"after", 0.01, 0.0625, -0.5, 0.5, 0.1875},
        {"no spread", 2, 0, -3, 2, 3},
        {"no cells", NAN, NAN, NAN, NAN, 1},
    };
    for (const auto &c : cases) {
        dh_stats s = {};
        s.median = c.median;
        s.nmad = c.nmad;
        s.min = c.min;
        s.max = c.max;
        EXPECT_EQ(dh_colour_limit(&s), c.limit) << c.what;
    }
}

/* The relief under the maps of a run on points is lit from the north-west,
 * 45 degrees up: a slope facing the sun is white, one facing away black,
 * flat ground between; a cell without a height has no shade, and one
 * beside it is shaded from the cells it has. Cells of 2 x 3 map units. */
TEST(Figure, ReliefIsLitFromTheNorthWest)
{
    const double ew = 2.0, ns = 3.0;
    const struct {
        const char *what;
        double east, north; /* the plane's gradient */
        int hole;           /* a cell without a height, or -1 */
        int at;             /* the cell looked at */
        double shade;
    } cases[] = {
        {"flat", 0, 0, -1, 12, M_SQRT1_2},
        {"facing north-west", M_SQRT1_2, -M_SQRT1_2, -1, 12, 1},
        {"facing south-east", -M_SQRT1_2, M_SQRT1_2, -1, 12, 0},
        {"facing east, lit at a slant", -1, 0, -1, 12, (M_SQRT1_2 - 0.5) / M_SQRT2},
        {"without a height", 0.3, 0.1, 12, 12, NAN},
        {"beside a cell without a height", 0, 0, 7, 12, M_SQRT1_2},
    };
    for (const auto &c : cases) {
        std::vector<double> z(25), shade(25);
        for (int r = 0; r < 5; r++)
            for (int col = 0; col < 5; col++)
                z[(size_t)(r * 5 + col)] = 100 + c.east * col * ew - c.north * r * ns;
        if (c.hole >= 0)
            z[(size_t)c.hole] = NAN;
        dh_hillshade(z.data(), 5, 5, ew, ns, shade.data());
        if (isnan(c.shade))
            EXPECT_TRUE(isnan(shade[(size_t)c.at])) << c.what;
        else
            EXPECT_NEAR(shade[(size_t)c.at], c.shade, 1e-12) << c.what;
    }
}

} // namespace
