// Simulated tracks of height points over a reference map, for the speed
// and calibration runs of elevshift points= (bench/points_bench.sh,
// bench/points_calibration.sh): tracks running north to south (slanted
// by slant metres per metre towards east) every gap metres, a point every
// step metres, each the reference's bilinear height there plus noise of
// standard deviation sigma that is correlated along track with
// correlation exp(-d / length) between points d metres apart. With
// stagger=1 each track starts at a distance of its own, drawn from 0 to
// step, from the map's north edge: otherwise every track meets the rows of
// cells at the same few places within a cell when step and the cell size
// are commensurate. Written as CSV x,y,z,track in the map's system.
//
// usage: track_points ref=MAP.tif out=FILE.csv [gap=300] [step=20] [sigma=0.1]
//                     [length=100] [slant=0.05] [stagger=0] [seed=1]
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gdal.h>

namespace {

struct options {
    std::string ref, out;
    double gap = 300.0, step = 20.0, sigma = 0.1, length = 100.0, slant = 0.05;
    bool stagger = false;
    uint64_t seed = 1;
};

bool parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq)
            return false;
        const std::string key(argv[i], eq - argv[i]), value(eq + 1);
        if (key == "ref")
            o->ref = value;
        else if (key == "out")
            o->out = value;
        else if (key == "gap")
            o->gap = atof(value.c_str());
        else if (key == "step")
            o->step = atof(value.c_str());
        else if (key == "sigma")
            o->sigma = atof(value.c_str());
        else if (key == "length")
            o->length = atof(value.c_str());
        else if (key == "slant")
            o->slant = atof(value.c_str());
        else if (key == "stagger")
            o->stagger = atoi(value.c_str()) != 0;
        else if (key == "seed")
            o->seed = strtoull(value.c_str(), NULL, 10);
        else
            return false;
    }
    return !o->ref.empty() && !o->out.empty() && o->gap > 0 && o->step > 0;
}

uint64_t splitmix(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double gaussian(uint64_t *state)
{
    const double u1 = ((splitmix(state) >> 11) + 0.5) / 9007199254740992.0;
    const double u2 = (splitmix(state) >> 11) / 9007199254740992.0;
    return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

struct map {
    int rows = 0, cols = 0;
    double gt[6];
    std::vector<double> z;
    bool has_nodata = false;
    double nodata = 0.0;
};

bool read_map(const std::string &path, map *m)
{
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds)
        return false;
    m->rows = GDALGetRasterYSize(ds);
    m->cols = GDALGetRasterXSize(ds);
    GDALGetGeoTransform(ds, m->gt);
    GDALRasterBandH b = GDALGetRasterBand(ds, 1);
    int has = 0;
    m->nodata = GDALGetRasterNoDataValue(b, &has);
    m->has_nodata = has != 0;
    m->z.resize((size_t)m->rows * m->cols);
    const bool ok = GDALRasterIO(b, GF_Read, 0, 0, m->cols, m->rows, m->z.data(), m->cols,
                                 m->rows, GDT_Float64, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

double cell(const map &m, int r, int c)
{
    const double v = m.z[(size_t)r * m.cols + c];
    return m.has_nodata && v == m.nodata ? NAN : v;
}

double bilinear(const map &m, double x, double y)
{
    const double fc = (x - m.gt[0]) / m.gt[1] - 0.5, fr = (y - m.gt[3]) / m.gt[5] - 0.5;
    if (!(fc >= 0 && fr >= 0 && fc < m.cols - 1 && fr < m.rows - 1))
        return NAN;
    const int c = (int)fc, r = (int)fr;
    const double tx = fc - c, ty = fr - r;
    const double top = (1 - tx) * cell(m, r, c) + tx * cell(m, r, c + 1);
    const double bottom = (1 - tx) * cell(m, r + 1, c) + tx * cell(m, r + 1, c + 1);
    return (1 - ty) * top + ty * bottom;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: track_points ref=MAP.tif out=FILE.csv [gap=300] [step=20] "
                        "[sigma=0.1] [length=100] [slant=0.05] [stagger=0] [seed=1]\n");
        return 2;
    }
    GDALAllRegister();
    map m;
    if (!read_map(o.ref, &m)) {
        fprintf(stderr, "track_points: cannot read %s\n", o.ref.c_str());
        return 1;
    }
    FILE *f = fopen(o.out.c_str(), "w");
    if (!f)
        return 1;
    fprintf(f, "x,y,z,track\n");
    const double west = m.gt[0], north = m.gt[3];
    const double width = m.cols * m.gt[1], height = -m.rows * m.gt[5];
    const double rho = o.length > 0 ? exp(-o.step / o.length) : 0.0;
    uint64_t state = o.seed * 0x2545f4914f6cdd1dull + 1;
    long long points = 0;
    int track = 0;
    for (double x0 = 0.5 * o.gap; x0 < width; x0 += o.gap, track++) {
        const double start = o.stagger ? o.step * ((splitmix(&state) >> 11) / 9007199254740992.0)
                                       : 0.0;
        double e = o.sigma * gaussian(&state);
        for (double d = start; d < height; d += o.step) {
            e = rho * e + o.sigma * sqrt(1.0 - rho * rho) * gaussian(&state);
            const double x = west + x0 + o.slant * d, y = north - d;
            const double z = bilinear(m, x, y);
            if (isnan(z))
                continue;
            fprintf(f, "%.3f,%.3f,%.4f,%d\n", x, y, z + e, track);
            points++;
        }
    }
    fclose(f);
    fprintf(stderr, "track_points: %lld points on %d tracks\n", points, track);
    return 0;
}
