// elevshift through its real binary, in a temporary mapset of small
// GeoTIFFs written here with GDAL.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gdal.h>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const double kNaN = NAN;

// West and north are the outer edges of the first cell, not its centre: the centre of cell (r, c)
// lies (c + 0.5) * res east and (r + 0.5) * res south of that corner. Values are stored row by row
// from the north, so cell (r, c) is at index r * cols + c.
struct map_grid {
    int rows, cols;
    double west, north, res;
};

typedef support::band map_data; // values: NaN = null
typedef support::child_result run_result;

// Smooth terrain with slopes and aspects of every kind.
double terrain(double x, double y)
{
    // The sine gives an eastward slope between about -1.1 and 1.4 and the cosine a northward one
    // of about 1.25 either way, so both change sign within a small grid and a horizontal shift
    // shows in the heights. The x * y term only stays small for local coordinates: with a northing
    // of 4000000 it alone would add an eastward slope of 12000.
    return 300 + 14 * sin(x / 11.0) + 10 * cos(y / 8.0) + 0.003 * x * y + 0.15 * x;
}

// A test writes its input maps into the temporary directory, runs a program with that directory as
// its mapset and reads the results back. Map names on the command line are bare; the helpers here
// add the directory and ".tif", so "out" is read from out.tif.
class Cli : public TempDirTest {
protected:
    // Float maps take NaN as nodata, byte maps 255 (where NaN is written).
    void write_map(const std::string &name, const map_grid &g,
                   const std::vector<double> &values, GDALDataType type = GDT_Float32) const
    {
        support::tif_spec s = support::tif_grid(g.rows, g.cols, g.west, g.north, g.res);
        s.type = type;
        s.has_nodata = true;
        s.nodata = type == GDT_Byte ? 255 : kNaN;
        std::vector<double> cells(values);
        // A byte cell cannot hold NaN, so nulls are turned into the declared nodata value first. A
        // value of 255 in a byte map therefore reads back as null too.
        if (type == GDT_Byte)
            for (double &v : cells)
                v = isnan(v) ? 255 : v;
        // A failed ASSERT returns from this helper only; the calling test carries on without the
        // map.
        ASSERT_TRUE(support::write_map(dir, name, s, cells)) << name;
    }

    // Turns the file's nodata value into NaN, so that tests can check for null with isnan whatever
    // the map's type. NaN never equals itself, hence the separate check for a nodata value that is
    // NaN. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    map_data read_map(const std::string &name) const
    {
        map_data m;
        EXPECT_TRUE(support::read_band(path_of(name + ".tif"), &m)) << name;
        for (double &v : m.values)
            if (m.has_nodata && (v == m.nodata || (isnan(m.nodata) && isnan(v))))
                v = kNaN;
        return m;
    }

    bool map_exists(const std::string &name) const { return fs::exists(path_of(name + ".tif")); }

    std::set<std::string> files() const { return support::dir_entries(dir); }

    // The program's stdout and stderr both go to err, as written.
    run_result run(const std::string &program, const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        support::child_options opt;
        opt.mapset = dir;
        opt.merge_output = true;
        return support::run_child(argv, opt);
    }

    run_result elevshift(const std::vector<std::string> &args) const
    {
        return run(ELEVSHIFT_BIN, args);
    }

    // Reference terrain, the moving surface shifted by (u, v) and raised by
    // h, and a mask of ones, named ref, mov and mask.
    void write_pair(const map_grid &g, double u, double v, double h) const
    {
        // A feature at x in ref lies at x + u in mov and h higher, so sampling mov at (x + u, y +
        // v) and subtracting h gives ref back. The transform that undoes the shift is thus dx = u,
        // dy = v, dz = h, with the same signs as the arguments.
        std::vector<double> ref(g.rows * g.cols), mov(g.rows * g.cols);
        for (int r = 0; r < g.rows; r++)
            for (int c = 0; c < g.cols; c++) {
                // Local coordinates keep the slopes moderate.
                const double x = (c + 0.5) * g.res, y = -(r + 0.5) * g.res;
                ref[r * g.cols + c] = terrain(x, y);
                mov[r * g.cols + c] = terrain(x - u, y - v) + h;
            }
        write_map("ref", g, ref);
        write_map("mov", g, mov);
        write_map("mask", g, std::vector<double>(g.rows * g.cols, 1.0), GDT_Byte);
    }
};

// 68 m east to west by 60 m north to south. Rows and columns differ in number, so mixing them up
// shows in the size checks.
const map_grid small_grid = {30, 34, 500000, 4000000, 2.0};

// The output is "out" in each run built on these arguments, so its derived maps are out_resid,
// out_slope, out_aspect and out_mask.
std::vector<std::string> base_args(const std::string &mask = "mask")
{
    return {"sfm=mov", "lidar=ref", "stable_mask=" + mask, "output=out"};
}

// Takes the list by value and returns the longer copy, so calls can be nested and the caller's
// list stays as it was.
std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

int count_of(const std::string &text, const std::string &what)
{
    return (int)support::count_of(text, what);
}

void parse_transform(const std::string &text, std::map<std::string, double> *values)
{
    support::parse_keys(text, values);
}

#ifdef SAMPLEPAIR_BIN
// A generated pair with a known sub-cell shift, noise-free.
TEST_F(Cli, RecoversAKnownShift)
{
    // Must equal the res= given to the generator below, since the tolerances and the printed
    // errors in cells are worked out from it.
    const double res = 2.0;
    const run_result gen = run(SAMPLEPAIR_BIN,
                               {"dir=" + dir, "prefix=p", "rows=400", "cols=400", "res=2",
                                "seed=7", "dx=0.74", "dy=-0.46", "dz=1.8", "noise=0",
                                "unstable=0", "holes=0"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::map<std::string, double> truth, found;
    parse_transform(slurp(path_of("p_truth.txt")), &truth);

    // -k keeps the slope, aspect and mask maps, which are read back further down.
    const run_result r = elevshift({"sfm=p_mov", "lidar=p_ref", "stable_mask=p_mask",
                                    "output=out", "transform_output=" + path_of("t.txt"), "-k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Converged transform: dz="), std::string::npos) << r.err;
    parse_transform(slurp(path_of("t.txt")), &found);

    const double ex = found["dx"] - truth["dx"], ey = found["dy"] - truth["dy"],
                 ez = found["dz"] - truth["dz"];
    printf("recovered dz=%.6f dx=%.6f dy=%.6f; truth dz=%.6f dx=%.6f dy=%.6f; "
           "errors dz=%.6f m dx=%.6f dy=%.6f cells\n",
           found["dz"], found["dx"], found["dy"], truth["dz"], truth["dx"], truth["dy"], ez,
           ex / res, ey / res);
    // Recorded as test properties, so the size of the errors can be followed in the test report
    // even while they stay within the bounds.
    RecordProperty("error_dz_m", std::to_string(ez));
    RecordProperty("error_dx_cells", std::to_string(ex / res));
    RecordProperty("error_dy_cells", std::to_string(ey / res));
    // A twentieth of a cell, here 0.1 map units.
    EXPECT_LT(fabs(ex), 0.05 * res);
    EXPECT_LT(fabs(ey), 0.05 * res);
    EXPECT_LT(fabs(ez), 0.02);

    // The co-registered surface matches the reference on stable cells.
    const map_data resid = read_map("out_resid");
    std::vector<double> abs_resid;
    for (double v : resid.values)
        if (!isnan(v))
            abs_resid.push_back(fabs(v));
    // Of 160000 cells more than 100000 must have a residual, so that a run that lost most of the
    // surface cannot pass on a few good cells. It also makes sure that the median below has values
    // to work on.
    ASSERT_GT(abs_resid.size(), 100000u);
    // Puts the middle value in its place without sorting the rest. The median is not swayed by a
    // few large residuals.
    std::nth_element(abs_resid.begin(), abs_resid.begin() + abs_resid.size() / 2,
                     abs_resid.end());
    EXPECT_LT(abs_resid[abs_resid.size() / 2], 0.05);

    // The intermediate maps agree with the residual map: residuals only on
    // mask cells, mask cells only within the slope bounds and with an aspect.
    const map_data mask = read_map("out_mask"), slope = read_map("out_slope"),
                   aspect = read_map("out_aspect"), input_mask = read_map("p_mask");
    // A null mask cell fails the comparison with 1.0, as NaN equals nothing, so a residual outside
    // the mask is caught before the null mask cells are skipped.
    size_t stable = 0;
    for (size_t i = 0; i < mask.values.size(); i++) {
        if (!isnan(resid.values[i])) {
            ASSERT_EQ(mask.values[i], 1.0) << i;
        }
        if (isnan(mask.values[i]))
            continue;
        stable++;
        ASSERT_EQ(input_mask.values[i], 1.0) << i;
        // The run gives no slope option, so 2 and 85 are the bounds in force by default.
        ASSERT_GE(slope.values[i], 2.0f) << i;
        ASSERT_LE(slope.values[i], 85.0f) << i;
        ASSERT_FALSE(isnan(aspect.values[i])) << i;
    }
    // Not an equality: a stable cell may still have a null residual, but no residual lies off the
    // mask.
    EXPECT_GE(stable, abs_resid.size());
}
#endif

// A saved transform is applied even where no cell is stable; the current
// region plays no part, and the file written holds the values read.
TEST_F(Cli, AppliesASavedTransformWithAnAllNullMask)
{
    const map_grid g = small_grid;
    write_pair(g, 0, 0, 0);
    // No cell can enter a fit with this mask, so the run can only succeed if a saved transform
    // needs no stable cells.
    write_map("nullmask", g, std::vector<double>(g.rows * g.cols, kNaN));
    // One cell east and one cell south, lowered by 0.5: whole cells, so
    // bilinear sampling returns stored values exactly. A long comment must
    // not set anything with its tail.
    std::ofstream(path_of("saved.txt")) << "# saved by hand\ndz=0.5\n"
                                        << "#" << std::string(254, '-') << "dz=99\n"
                                        << "dx=2\ndy=-2 map units\n";
    // Eight by eight cells of 5 m that cover only part of the maps. Had the run taken its grid
    // from the region, the checks of size and corner below would fail.
    const run_result region = run(REGION_TOOL, {"north=4000010", "south=3999970",
                                                "east=500030", "west=499990", "res=5"});
    ASSERT_EQ(region.status, 0) << region.err;

    const run_result r = elevshift(with(base_args("nullmask"),
                                        {"apply_transform=" + path_of("saved.txt"),
                                         "transform_output=" + path_of("written.txt"), "-k"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Applying saved transform: dz=0.500000 dx=2.000000 dy=-2.000000"),
              std::string::npos) << r.err;
    // No pass is reported, which shows that the fit was skipped and not merely overruled.
    EXPECT_EQ(r.err.find("Outer pass"), std::string::npos);
    EXPECT_NE(r.err.find("Done. Output raster map <out>.\nResidual raster map <out_resid>."),
              std::string::npos) << r.err;
    // The long comment is "#" and 254 dashes, 255 characters, before its "dz=99". A reader that
    // cut lines at that length would take the tail for a line of its own and write dz=99 here. The
    // words after "dy=-2" are ignored as well.
    EXPECT_EQ(slurp(path_of("written.txt")),
              "# elevshift transform\ndz=0.5000000000\ndx=2.0000000000\ndy=-2.0000000000\n");

    const map_data mov = read_map("mov"), out = read_map("out"), resid = read_map("out_resid"),
                   mask = read_map("out_mask"), slope = read_map("out_slope");
    // The loops below index the output by the reference grid's size, so a wrong size has to end
    // the test here.
    ASSERT_EQ(out.rows, g.rows);
    ASSERT_EQ(out.cols, g.cols);
    EXPECT_EQ(out.gt[0], g.west);
    EXPECT_EQ(out.gt[3], g.north);
    EXPECT_EQ(out.gt[1], g.res);
    EXPECT_EQ(out.history_module, "elevshift");
    EXPECT_EQ(resid.history_module, "elevshift");
    // With dx=2 and dy=-2 on 2 m cells, output cell (r, c) samples mov at (r + 1, c + 1). Row 29
    // would need row 30, which does not exist; row 28 samples row 29, whose four-cell window still
    // reaches row 30, so it is expected null too. The same holds for the last two columns. The
    // cast to float repeats the rounding of a Float32 map, which allows an exact comparison.
    for (int row = 0; row < g.rows; row++)
        for (int col = 0; col < g.cols; col++) {
            const int i = row * g.cols + col;
            if (row >= g.rows - 2 || col >= g.cols - 2)
                EXPECT_TRUE(isnan(out.values[i])) << row << "," << col;
            else
                EXPECT_EQ(out.values[i], (double)(float)(mov.values[i + g.cols + 1] - 0.5))
                    << row << "," << col;
            // With no stable cell, residuals and mask are null throughout, while the slope is null
            // only in the outermost ring, whose cells lack neighbours on one side.
            EXPECT_TRUE(isnan(resid.values[i]));
            EXPECT_TRUE(isnan(mask.values[i]));
            const bool border = row == 0 || col == 0 || row == g.rows - 1 || col == g.cols - 1;
            EXPECT_EQ(isnan(slope.values[i]), border) << row << "," << col;
        }
}

// The run's grid is the reference map's; other inputs are read into it.
TEST_F(Cli, OtherInputGridsAreReadIntoTheReferenceGrid)
{
    const map_grid g = small_grid;
    write_pair(g, 0.5, 0.3, 1.0);
    // 18 by 20 cells of 4 m, 72 m by 80 m, starting 6 m beyond the north-west corner, so the mask
    // reaches 6 m past the reference grid on each side. Six metres are one and a half coarse
    // cells, so the cell edges of the two grids do not line up.
    const map_grid coarse = {g.rows / 2 + 3, g.cols / 2 + 3, g.west - 6, g.north + 6, 4.0};
    // The run needs stable cells to succeed, so this also shows that a mask value of 2 counts as
    // set.
    write_map("coarsemask", coarse, std::vector<double>(coarse.rows * coarse.cols, 2.0));
    const run_result r = elevshift(base_args("coarsemask"));
    ASSERT_EQ(r.status, 0) << r.err;
    const map_data out = read_map("out_resid");
    EXPECT_EQ(out.rows, g.rows);
    EXPECT_EQ(out.cols, g.cols);
    EXPECT_EQ(out.gt[0], g.west);
}

// Clamped option values and the number of clip lines and passes.
TEST_F(Cli, ClipIterationsAndPasses)
{
    write_pair(small_grid, 0.7, -0.5, 2.0);
    // Clip lines are passes times iterations: two passes of one iteration give 2, one pass of
    // three gives 3. A negative iters counts as 0, and a max_iter of 0 or less still makes one
    // pass.
    const struct {
        const char *iters, *max_iter;
        int passes, clip_lines;
    } cases[] = {
        {"0", "3", 3, 0},
        {"-3", "2", 2, 0},
        {"1", "2", 2, 2},
        {"2", "0", 1, 2},
        {"3", "-4", 1, 3},
    };
    for (const auto &c : cases) {
        // tol=0 keeps the fit from stopping early, so the number of passes is the limit itself and
        // the warning must appear. Each case writes the same output map again, hence --overwrite.
        const run_result r = elevshift(with(base_args(),
                                            {std::string("iters=") + c.iters,
                                             std::string("max_iter=") + c.max_iter, "tol=0",
                                             "--overwrite", "--verbose"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_of(r.err, "Outer pass "), c.passes) << c.iters << " " << r.err;
        EXPECT_EQ(count_of(r.err, "  Clip threshold "), c.clip_lines) << c.iters << " " << r.err;
        EXPECT_NE(r.err.find("WARNING: Did not converge within " + std::to_string(c.passes)
                             + " passes; using last estimate: dz="),
                  std::string::npos) << r.err;
    }
}

TEST_F(Cli, ExistingDerivedMaps)
{
    // Equal surfaces and a zero transform keep the fit out of this test: only the handling of
    // existing maps decides the outcome.
    write_pair(small_grid, 0, 0, 0);
    std::ofstream(path_of("zero.txt")) << "dz=0\n";
    enum outcome { REFUSED, KEPT, REPLACED };
    const struct {
        const char *existing;
        std::vector<std::string> extra;
        outcome expected;
    } cases[] = {
        {"out_resid", {}, REFUSED},
        {"out_resid", {"-k"}, REFUSED},
        {"out_slope", {}, KEPT}, // not written without -k
        {"out_slope", {"-k"}, REFUSED},
        {"out_aspect", {"-k"}, REFUSED},
        {"out_mask", {"-k"}, REFUSED},
        {"out_resid", {"--overwrite"}, REPLACED},
    };
    for (const auto &c : cases) {
        // Removes what the previous case left, so that the map planted next is the only existing
        // output.
        for (const std::string &f : files())
            if (f.rfind("out", 0) == 0)
                fs::remove(path_of(f));
        // 30 * 34 must match small_grid. The value 7 marks the planted map: the residual of two
        // equal surfaces cannot be 7, so the first cell tells whether the map was replaced.
        write_map(c.existing, small_grid, std::vector<double>(30 * 34, 7.0));
        const run_result r = elevshift(
            with(with(base_args(), {"apply_transform=" + path_of("zero.txt")}), c.extra));
        const std::string refusal = std::string("ERROR: Raster map <") + c.existing
                                    + "> already exists. To overwrite, use the --overwrite flag";
        EXPECT_EQ(r.status, c.expected == REFUSED ? 1 : 0) << c.existing << "\n" << r.err;
        EXPECT_EQ(r.err.find(refusal) != std::string::npos, c.expected == REFUSED) << r.err;
        // A refused run must not have written the main output either, so the derived names have to
        // be checked before it is put in place.
        EXPECT_EQ(map_exists("out"), c.expected != REFUSED) << c.existing;
        EXPECT_EQ(read_map(c.existing).values[0] == 7.0, c.expected != REPLACED) << c.existing;
    }
}

// Every fatal error exits with status 1 and leaves no output map and no
// temporary file behind.
TEST_F(Cli, FatalErrorsLeaveNoOutput)
{
    const map_grid g = small_grid;
    write_pair(g, 0.4, 0.2, 1.0);
    // Three stable cells are one too few for the fit. The mask with a fourth cell below passes
    // that count and gets as far as the matrix check.
    std::vector<double> three(g.rows * g.cols, 0.0);
    three[5 * g.cols + 5] = three[10 * g.cols + 12] = three[20 * g.cols + 7] = 1;
    write_map("threemask", g, three, GDT_Byte);
    // Rises 3 per column and falls 2 per row, on 2 m cells a slope of 1.5 east and 1 north, about
    // 61 degrees. That is within the default slope bounds, so its cells are not dropped before the
    // matrix is formed.
    std::vector<double> plane(g.rows * g.cols);
    for (int r = 0; r < g.rows; r++)
        for (int c = 0; c < g.cols; c++)
            plane[r * g.cols + c] = 3.0 * c - 2.0 * r;
    write_map("plane", g, plane);
    std::vector<double> four(three);
    four[15 * g.cols + 15] = 1;
    write_map("fourmask", g, four, GDT_Byte);
    std::ofstream(path_of("nan.txt")) << "dz=0.5\ndx=nan\n";
    std::ofstream(path_of("inf.txt")) << "dy=-inf\n";

    // With sigma=-1 the clip keeps cells whose |resid| is at most minus the standard deviation.
    // None qualifies once the residuals vary, so a single iteration empties the fit and gives the
    // same error as a mask that is too small.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {base_args("threemask"), "ERROR: Not enough valid pixels in mask to estimate coefficients."},
        {with(base_args(), {"iters=1", "sigma=-1"}),
         "ERROR: Not enough valid pixels in mask to estimate coefficients."},
        // Four cells of one plane: one p and one q, a matrix of rank 1.
        {{"sfm=plane", "lidar=plane", "stable_mask=fourmask", "output=out"},
         "ERROR: Normal equation matrix is near-singular; check mask/slope range."},
        {with(base_args(), {"apply_transform=" + path_of("missing.txt")}),
         "ERROR: Unable to read transform file <" + path_of("missing.txt") + ">."},
        {with(base_args(), {"apply_transform=" + path_of("nan.txt")}),
         "ERROR: Value of <dx> in file <" + path_of("nan.txt")
             + "> is not a finite number."},
        {with(base_args(), {"apply_transform=" + path_of("inf.txt")}),
         "ERROR: Value of <dy> in file <" + path_of("inf.txt")
             + "> is not a finite number."},
        {{"sfm=nosuchmap", "lidar=ref", "stable_mask=mask", "output=out"}, "ERROR: "},
        {with(base_args(), {"interp=cubic"}), ""},
        {{"sfm=mov", "lidar=ref", "output=out"}, ""},
    };
    // Taken after the last input is written, so that any name added by a failing run shows as a
    // difference. The cases run without --overwrite and rely on the one before having left no
    // output.
    const std::set<std::string> before = files();
    for (const auto &c : cases) {
        const run_result r = elevshift(c.args);
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(files(), before) << c.message;
    }
}

TEST_F(Cli, HelpDescribesTheInterface)
{
    const run_result r = elevshift({"--help"});
    EXPECT_EQ(r.status, 0);
    // Samples of each part of the help: the description, an option's text, a list of choices, a
    // flag and some option names. The help is looked up in err because run() merges both streams
    // there.
    for (const char *text : {"Co-register an SfM DSM to a LiDAR DSM using a Nuth & Kaab-style model.",
                             "Sigma threshold for residual clipping (|resid| <= sigma * stddev)",
                             "nearest,bilinear,bicubic", "Keep intermediate rasters",
                             "apply_transform", "transform_output", "max_iter"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // GDAL has no drivers until this call, and the tests write and read their GeoTIFFs in this
    // process, so it must come before they run.
    GDALAllRegister();
    return RUN_ALL_TESTS();
}
