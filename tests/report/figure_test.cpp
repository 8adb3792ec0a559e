/* The figure: a PNG whose maps sit the right way round in the right colours,
 * written whole or not at all. */
#include <math.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "../hostgis/fixtures.h"
#include "listing.h"
#include "report.h"

namespace {

/* A 40 x 60 grid: before is +5 m over the north half and missing in the
 * south; after is -5 m over the west half and missing in the east. */
struct figure_fixture {
    dh_blockmap maps;
    dh_histogram hist;
    dh_figure fig;
};

void make_figure(figure_fixture *f)
{
    const int rows = 40, cols = 60;
    std::vector<double> before, after;
    dh_blockmap_init(&f->maps, rows, cols, REPORT_FIGURE_MAP_SIDE);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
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
    f->fig.before = dh_stats_compute(before.data(), (int64_t)before.size());
    f->fig.after = dh_stats_compute(after.data(), (int64_t)after.size());
    dh_histogram_init(&f->hist, &f->fig.before, REPORT_FIGURE_BINS);
    dh_histogram_fill(&f->hist, DH_BEFORE, before.data(), (int64_t)before.size());
    dh_histogram_fill(&f->hist, DH_AFTER, after.data(), (int64_t)after.size());
    f->fig.west = 500000.0;
    f->fig.north = 4000000.0;
    f->fig.ew_res = f->fig.ns_res = 2.0;
}

void free_figure(figure_fixture *f)
{
    dh_histogram_free(&f->hist);
    dh_blockmap_free(&f->maps);
}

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
    std::string dir = make_temp_dir(), path = dir + "/fig.png";
    ASSERT_EQ(report_write_figure(path.c_str(), &f.fig), 0);
    free_figure(&f);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"fig.png"});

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

TEST(Figure, FailureLeavesTheTargetAndNoTemporaryFile)
{
    figure_fixture f;
    make_figure(&f);
    std::string dir = make_temp_dir();
    std::string taken = dir + "/taken";
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    for (const std::string &path : {taken, dir + "/missing/fig.png"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(report_write_figure(path.c_str(), &f.fig), -1) << path;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("WARNING: Cannot write the figure <" + path + ">"), std::string::npos)
            << err;
    }
    struct stat st;
    EXPECT_TRUE(stat(taken.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"taken"});
    free_figure(&f);
    system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
