// samplepair: writes a synthetic pair of elevation models with a known rigid
// misregistration between them, for tests, benchmarks and the demo.
//
// The terrain is an analytic function of map coordinates (smooth gradient
// noise, ridged octaves, a smooth floor clamp), so the moving model is the
// reference evaluated exactly at the moved positions instead of a resampled
// copy: any error a co-registration leaves is its own, not the generator's.
// The moving model may lie on a grid of its own (another cell size, an
// origin a fraction of a cell away, another coordinate system); its cells
// are then evaluated exactly at their own centres, so that what reading it
// onto the reference's grid costs can be measured.
//
// relief= scales the terrain's heights and tilt= adds a plane (rising tilt
// metres per metre towards 30 degrees north of east, so that neither axis
// of the grid is level): low relief, and with relief=0 a tilted plane, for
// the calibration of the intervals on gentle ground.
//
// Everything random derives from the seed through counter-based hashes, so
// the output does not depend on the number of threads.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double GRID_WEST = 400000.0;
constexpr double GRID_NORTH = 5200000.0;
constexpr int GRID_EPSG = 32633;
constexpr int EXIT_BAD_ARGS = 2;
constexpr int BATCH_ROWS = 128;
constexpr int STRIP_ROWS = 32;
constexpr int MAX_DISCS = 10000;
constexpr int MAX_SIDE = 1000000;

struct pair_options {
    std::string dir;
    std::string prefix;
    int rows = 0;
    int cols = 0;
    double res = 10.0;
    uint64_t seed = 1;
    double dx = 0.0;
    double dy = 0.0;
    double dz = 0.0;
    double yaw_deg = 0.0;
    double noise = 0.0;
    double relief = 1.0;
    double tilt = 0.0;
    int unstable = 0;
    int holes = 0;
    double mov_res = 0.0;      // 0: res
    double mov_offset = 0.0;   // of a moving cell, east and south
    int mov_epsg = GRID_EPSG;
};

// ---------------------------------------------------------------------------
// Command line

void print_usage()
{
    std::fprintf(stderr,
                 "usage: samplepair dir=MAPSET_DIR prefix=NAME rows=R cols=C [res=CELLSIZE]\n"
                 "                  [seed=S] [dx=DX] [dy=DY] [dz=DZ] [yaw=DEG] [noise=SIGMA]\n"
                 "                  [relief=FACTOR] [tilt=SLOPE] [unstable=N] [holes=N] [mov_res=CELLSIZE] [mov_offset=F]\n"
                 "                  [mov_epsg=CODE]\n");
}

bool bad_value(const char *key, const char *value, const char *want)
{
    std::fprintf(stderr, "samplepair: bad value for %s: '%s' (%s)\n", key, value, want);
    return false;
}

bool parse_int(const char *key, const char *value, int lo, int hi, int *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(value, &end, 10);
    if (*value == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi) {
        char want[96];
        std::snprintf(want, sizeof want, "want an integer from %d to %d", lo, hi);
        return bad_value(key, value, want);
    }
    *out = (int)v;
    return true;
}

bool parse_seed(const char *value, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || errno != 0)
        return bad_value("seed", value, "want a non-negative integer");
    *out = (uint64_t)v;
    return true;
}

bool parse_double(const char *key, const char *value, double lo, double *out)
{
    char *end = nullptr;
    double v = std::strtod(value, &end);
    if (*value == '\0' || *end != '\0' || !std::isfinite(v) || v < lo) {
        if (std::isinf(lo))
            return bad_value(key, value, "want a finite number");
        char want[96];
        std::snprintf(want, sizeof want, "want a finite number >= %g", lo);
        return bad_value(key, value, want);
    }
    *out = v;
    return true;
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_legal_prefix(const char *name)
{
    if (!std::isalnum((unsigned char)name[0]) && name[0] != '_')
        return false;
    for (const char *c = name; *c; ++c)
        if (!std::isalnum((unsigned char)*c) && *c != '_' && *c != '-' && *c != '.')
            return false;
    return true;
}

bool parse_pair_option(const char *key, const char *value, pair_options *opt)
{
    const double any = -INFINITY;
    if (!std::strcmp(key, "dir")) {
        if (!is_directory(value))
            return bad_value(key, value, "want an existing directory");
        opt->dir = value;
        return true;
    }
    if (!std::strcmp(key, "prefix")) {
        if (!is_legal_prefix(value))
            return bad_value(key, value, "want letters, digits, '_', '-' or '.'");
        opt->prefix = value;
        return true;
    }
    if (!std::strcmp(key, "rows"))
        return parse_int(key, value, 1, MAX_SIDE, &opt->rows);
    if (!std::strcmp(key, "cols"))
        return parse_int(key, value, 1, MAX_SIDE, &opt->cols);
    if (!std::strcmp(key, "res")) {
        if (!parse_double(key, value, any, &opt->res))
            return false;
        return opt->res > 0.0 || bad_value(key, value, "want a positive number");
    }
    if (!std::strcmp(key, "seed"))
        return parse_seed(value, &opt->seed);
    if (!std::strcmp(key, "dx"))
        return parse_double(key, value, any, &opt->dx);
    if (!std::strcmp(key, "dy"))
        return parse_double(key, value, any, &opt->dy);
    if (!std::strcmp(key, "dz"))
        return parse_double(key, value, any, &opt->dz);
    if (!std::strcmp(key, "yaw"))
        return parse_double(key, value, any, &opt->yaw_deg);
    if (!std::strcmp(key, "noise"))
        return parse_double(key, value, 0.0, &opt->noise);
    if (!std::strcmp(key, "relief"))
        return parse_double(key, value, 0.0, &opt->relief);
    if (!std::strcmp(key, "tilt"))
        return parse_double(key, value, any, &opt->tilt);
    if (!std::strcmp(key, "unstable"))
        return parse_int(key, value, 0, MAX_DISCS, &opt->unstable);
    if (!std::strcmp(key, "holes"))
        return parse_int(key, value, 0, MAX_DISCS, &opt->holes);
    if (!std::strcmp(key, "mov_res")) {
        if (!parse_double(key, value, any, &opt->mov_res))
            return false;
        return opt->mov_res > 0.0 || bad_value(key, value, "want a positive number");
    }
    if (!std::strcmp(key, "mov_offset"))
        return parse_double(key, value, any, &opt->mov_offset);
    if (!std::strcmp(key, "mov_epsg")) {
        OGRSpatialReference srs;
        if (!parse_int(key, value, 1, 999999, &opt->mov_epsg))
            return false;
        return srs.importFromEPSG(opt->mov_epsg) == OGRERR_NONE ||
               bad_value(key, value, "want an EPSG code of a coordinate system");
    }
    std::fprintf(stderr, "samplepair: unknown option '%s'\n", key);
    return false;
}

bool parse_command_line(int argc, char **argv, pair_options *opt)
{
    std::vector<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            std::fprintf(stderr, "samplepair: expected key=value, got '%s'\n", argv[i]);
            return false;
        }
        std::string key(argv[i], eq - argv[i]);
        for (const std::string &k : seen)
            if (k == key) {
                std::fprintf(stderr, "samplepair: option %s given twice\n", key.c_str());
                return false;
            }
        seen.push_back(key);
        if (!parse_pair_option(key.c_str(), eq + 1, opt))
            return false;
    }
    const char *required[] = {"dir", "prefix", "rows", "cols"};
    for (const char *r : required) {
        bool found = false;
        for (const std::string &k : seen)
            found = found || k == r;
        if (!found) {
            std::fprintf(stderr, "samplepair: missing required option %s=\n", r);
            return false;
        }
    }
    if (opt->mov_epsg != GRID_EPSG && opt->mov_res == 0.0) {
        std::fprintf(stderr, "samplepair: mov_epsg=%d needs mov_res= in its units\n",
                     opt->mov_epsg);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Counter-based random numbers

uint64_t mix64(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t hash3(uint64_t key, uint64_t a, uint64_t b)
{
    return mix64(key ^ mix64(a * 0x9e3779b97f4a7c15ULL + mix64(b + 0x632be59bd9b4e019ULL)));
}

// Uniform in [0, 1) from the top 53 bits.
double unit_double(uint64_t h)
{
    return (double)(h >> 11) * (1.0 / 9007199254740992.0);
}

uint64_t next_random(uint64_t *state)
{
    *state += 0x9e3779b97f4a7c15ULL;
    return mix64(*state);
}

double random_between(uint64_t *state, double lo, double hi)
{
    return lo + (hi - lo) * unit_double(next_random(state));
}

// Standard normal deviate for one cell (Box-Muller on two hashed uniforms).
double cell_gaussian(uint64_t key, int row, int col)
{
    uint64_t h = hash3(key, (uint64_t)row, (uint64_t)col);
    double u1 = 1.0 - unit_double(h);
    double u2 = unit_double(mix64(h));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
}

// ---------------------------------------------------------------------------
// Terrain

// Noise layers, wavelengths in metres of the 10 m landscape: broad rolling
// relief, ridged mountain octaves, finer detail, then the mask that says
// where the mountains are and the slow wobble of the valley-floor level.
constexpr int BASE_LAYER = 0, BASE_OCTAVES = 4;
constexpr int RIDGE_LAYER = BASE_LAYER + BASE_OCTAVES, RIDGE_OCTAVES = 3;
constexpr int DETAIL_LAYER = RIDGE_LAYER + RIDGE_OCTAVES, DETAIL_OCTAVES = 3;
constexpr int MOUNTAIN_LAYER = DETAIL_LAYER + DETAIL_OCTAVES;
constexpr int FLOOR_LAYER = MOUNTAIN_LAYER + 1;
constexpr int WARP_LAYER = FLOOR_LAYER + 1;   // two layers: east and north
constexpr int LAYERS = WARP_LAYER + 2;
constexpr int GRADIENTS = 256;
// Shares of the grid that lie on flat valley floors and in the lowlands
// (gentle relief without ridges), so every grid, however small, has both
// flat ground and steep mountainsides.
constexpr double FLOOR_SHARE = 0.12;
constexpr double LOWLAND_SHARE = 0.2;
constexpr int GRID_SAMPLES = 64;

struct terrain_model {
    double grad_x[GRADIENTS];
    double grad_y[GRADIENTS];
    uint32_t key[LAYERS];
    double cos_a[LAYERS];   // each layer turned by its own angle to hide
    double sin_a[LAYERS];   // the lattice directions
    double off_u[LAYERS];
    double off_v[LAYERS];
    double inv_wavelength[LAYERS];
    double mountain_edge;   // mountain-layer noise where the mountains begin
    double floor_level;     // mean height of the valley floors
    double scale;           // cell size / 10 m: the landscape scales with the grid
};

double layer_wavelength(int layer)
{
    if (layer < RIDGE_LAYER)
        return 8000.0 / std::ldexp(1.0, layer - BASE_LAYER);
    if (layer < DETAIL_LAYER)
        return 1700.0 / std::ldexp(1.0, layer - RIDGE_LAYER);
    if (layer < MOUNTAIN_LAYER)
        return 400.0 / std::ldexp(1.0, layer - DETAIL_LAYER);
    if (layer == MOUNTAIN_LAYER)
        return 14000.0;
    return layer == FLOOR_LAYER ? 20000.0 : 3000.0;
}

terrain_model make_terrain_model(uint64_t seed, double res)
{
    terrain_model m;
    uint64_t state = mix64(seed ^ 0x7465727261696eULL);
    for (int g = 0; g < GRADIENTS; ++g) {
        double a = 2.0 * PI * ((double)g + 0.5) / GRADIENTS;
        m.grad_x[g] = std::cos(a);
        m.grad_y[g] = std::sin(a);
    }
    for (int l = 0; l < LAYERS; ++l) {
        double a = random_between(&state, 0.0, 2.0 * PI);
        m.key[l] = (uint32_t)(next_random(&state) >> 32);
        m.cos_a[l] = std::cos(a);
        m.sin_a[l] = std::sin(a);
        m.off_u[l] = random_between(&state, 0.0, 1000.0);
        m.off_v[l] = random_between(&state, 0.0, 1000.0);
        m.inv_wavelength[l] = 1.0 / layer_wavelength(l);
    }
    m.mountain_edge = 0.0;
    m.floor_level = 0.0;
    m.scale = res / 10.0;
    return m;
}

// Quintic fade: continuous second derivative across lattice lines.
double fade(double t)
{
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

// Gradient index of a lattice point: a cheap integer hash is enough to pick
// one of 256 directions, and this is the innermost work of the generator.
unsigned lattice_gradient(uint32_t key, int64_t i, int64_t j)
{
    uint32_t h = ((uint32_t)i * 0x8da6b343u) ^ ((uint32_t)j * 0xd8163841u) ^ key;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h >> 24;
}

double lattice_dot(const terrain_model &m, uint32_t key, int64_t i, int64_t j, double fx, double fy)
{
    unsigned g = lattice_gradient(key, i, j);
    return m.grad_x[g] * fx + m.grad_y[g] * fy;
}

// Gradient noise of one layer at landscape coordinates (x, y); about -0.7..0.7.
double layer_noise(const terrain_model &m, int layer, double x, double y)
{
    double u = (m.cos_a[layer] * x - m.sin_a[layer] * y) * m.inv_wavelength[layer] + m.off_u[layer];
    double v = (m.sin_a[layer] * x + m.cos_a[layer] * y) * m.inv_wavelength[layer] + m.off_v[layer];
    double fu = std::floor(u), fv = std::floor(v);
    int64_t i = (int64_t)fu, j = (int64_t)fv;
    double tu = u - fu, tv = v - fv;
    uint32_t key = m.key[layer];
    double n00 = lattice_dot(m, key, i, j, tu, tv);
    double n10 = lattice_dot(m, key, i + 1, j, tu - 1.0, tv);
    double n01 = lattice_dot(m, key, i, j + 1, tu, tv - 1.0);
    double n11 = lattice_dot(m, key, i + 1, j + 1, tu - 1.0, tv - 1.0);
    double su = fade(tu), sv = fade(tv);
    double n0 = n00 + su * (n10 - n00);
    double n1 = n01 + su * (n11 - n01);
    return n0 + sv * (n1 - n0);
}

double smootherstep01(double t)
{
    if (t <= 0.0)
        return 0.0;
    if (t >= 1.0)
        return 1.0;
    return fade(t);
}

// Smooth maximum: equals the larger value away from a band of width ~k
// around a == b, with a continuous gradient throughout.
double smooth_max(double a, double b, double k)
{
    double d = a - b;
    return 0.5 * (a + b + std::sqrt(d * d + k * k));
}

// A ridge where the noise crosses zero: |n| rounded off over a narrow band
// so the crest keeps a continuous gradient. The noise is stretched so the
// flanks fall most of the way to 0.
double ridge(double n)
{
    double s = 1.2 * n;
    double r = 1.0 - std::sqrt(s * s + 0.0025);
    return r * r;
}

// Sum of octaves of one kind, amplitude falling by `gain` per octave.
double octave_sum(const terrain_model &m, int first, int count, double amp, double gain,
                  double x, double y)
{
    double sum = 0.0;
    for (int l = first; l < first + count; ++l, amp *= gain)
        sum += amp * layer_noise(m, l, x, y);
    return sum;
}

// Ridged octaves, each finer one weighted by the one before so that detail
// gathers on the crests and the valleys stay smooth; sets *crest to the last
// weight (0..1, high near crests).
double ridge_sum(const terrain_model &m, double x, double y, double *crest)
{
    // Warping the coordinates bends the crest lines the way real ranges wind.
    double wx = x + 600.0 * layer_noise(m, WARP_LAYER, x, y);
    double wy = y + 600.0 * layer_noise(m, WARP_LAYER + 1, x, y);
    double sum = 0.0, weight = 1.0, amp = 460.0;
    for (int l = RIDGE_LAYER; l < RIDGE_LAYER + RIDGE_OCTAVES; ++l, amp *= 0.4) {
        double r = ridge(layer_noise(m, l, wx, wy));
        sum += amp * weight * r;
        weight = r;
    }
    *crest = weight;
    return sum;
}

// Height before the valley floors are filled in, metres.
double landscape_relief(const terrain_model &m, double x, double y)
{
    double base = octave_sum(m, BASE_LAYER, BASE_OCTAVES, 180.0, 0.5, x, y);
    double detail = octave_sum(m, DETAIL_LAYER, DETAIL_OCTAVES, 36.0, 0.45, x, y);
    double mountains = smootherstep01((layer_noise(m, MOUNTAIN_LAYER, x, y) - m.mountain_edge) * 8.0);
    // Outside the mountains the ridges weigh nothing: skipping them saves
    // time and is the limit of the expression below, so the surface stays smooth.
    if (mountains == 0.0)
        return 600.0 + base + 0.25 * detail;
    double crest;
    double ridges = ridge_sum(m, x, y, &crest);
    return 600.0 + base + mountains * ridges + (0.25 + 0.75 * mountains * crest) * detail;
}

// Height of the 10 m landscape at landscape coordinates (x, y), metres: the
// relief with everything below the floor level filled up to a nearly flat
// floor that tilts by a few tens of metres over many kilometres.
double landscape_height(const terrain_model &m, double x, double y)
{
    double floor_level = m.floor_level + 20.0 * layer_noise(m, FLOOR_LAYER, x, y);
    return smooth_max(landscape_relief(m, x, y), floor_level, 10.0);
}

// The `share` quantile of f over a GRID_SAMPLES^2 lattice of the grid
// (landscape units).
template <typename F>
double grid_quantile(F f, double width, double height, double share)
{
    std::vector<double> v;
    for (int i = 0; i < GRID_SAMPLES; ++i)
        for (int j = 0; j < GRID_SAMPLES; ++j)
            v.push_back(f((j + 0.5) * width / GRID_SAMPLES, -(i + 0.5) * height / GRID_SAMPLES));
    size_t k = (size_t)(share * v.size());
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

// Ties the mountain edge and the floor level to this grid's own terrain
// (first the edge, on which the relief depends).
void fit_terrain_to_grid(terrain_model *m, double width, double height)
{
    m->mountain_edge = grid_quantile(
        [m](double x, double y) { return layer_noise(*m, MOUNTAIN_LAYER, x, y); }, width, height,
        LOWLAND_SHARE);
    m->floor_level = grid_quantile(
        [m](double x, double y) { return landscape_relief(*m, x, y); }, width, height,
        FLOOR_SHARE);
}

// Height at local map coordinates (metres east and north of the grid origin).
double terrain_height(const terrain_model &m, double x, double y)
{
    return m.scale * landscape_height(m, x / m.scale, y / m.scale);
}

// ---------------------------------------------------------------------------
// Motion and disc features

// Reference point q goes to R(yaw)(q - c) + c + d, raised by dz.
struct rigid_motion {
    double cx, cy;
    double dx, dy, dz;
    double cos_yaw, sin_yaw;
};

// Preimage q = R(-yaw)(p - c - d) + c of a moving-grid point p.
void motion_preimage(const rigid_motion &mo, double px, double py, double *qx, double *qy)
{
    double u = px - mo.cx - mo.dx;
    double v = py - mo.cy - mo.dy;
    *qx = mo.cos_yaw * u + mo.sin_yaw * v + mo.cx;
    *qy = -mo.sin_yaw * u + mo.cos_yaw * v + mo.cy;
}

struct disc_set {
    std::vector<double> x, y, radius, lift;
};

// n discs with centres inside the grid (local coordinates, y negative going
// south) and radii of 2-6 % of the shorter side; lift is +/- 5-30 m.
disc_set make_discs(uint64_t seed, uint64_t salt, int n, double width, double height)
{
    disc_set d;
    uint64_t state = mix64(seed ^ salt);
    double side = std::fmin(width, height);
    for (int i = 0; i < n; ++i) {
        d.x.push_back(random_between(&state, 0.0, width));
        d.y.push_back(-random_between(&state, 0.0, height));
        d.radius.push_back(random_between(&state, 0.02, 0.06) * side);
        double lift = random_between(&state, 5.0, 30.0);
        d.lift.push_back(next_random(&state) & 1 ? lift : -lift);
    }
    return d;
}

double point_segment_distance(double px, double py, double ax, double ay, double bx, double by)
{
    double ux = bx - ax, uy = by - ay;
    double len2 = ux * ux + uy * uy;
    double t = len2 > 0.0 ? ((px - ax) * ux + (py - ay) * uy) / len2 : 0.0;
    t = std::fmin(1.0, std::fmax(0.0, t));
    return std::hypot(px - (ax + t * ux), py - (ay + t * uy));
}

// Indices of the discs that reach the segment a-b: the only ones a row of
// cells lying on that segment has to test.
void discs_near_segment(const disc_set &d, double ax, double ay, double bx, double by,
                        std::vector<int> *near)
{
    near->clear();
    for (size_t i = 0; i < d.x.size(); ++i)
        if (point_segment_distance(d.x[i], d.y[i], ax, ay, bx, by) <= d.radius[i])
            near->push_back((int)i);
}

// First of the listed discs containing (x, y), or -1.
int disc_at(const disc_set &d, const std::vector<int> &near, double x, double y)
{
    for (int i : near) {
        double ex = x - d.x[i], ey = y - d.y[i];
        if (ex * ex + ey * ey <= d.radius[i] * d.radius[i])
            return i;
    }
    return -1;
}

// Height change of an unstable patch: its full lift at the centre, half at
// the rim, so every cell inside has really changed.
double patch_change(const disc_set &d, int i, double x, double y)
{
    double ex = x - d.x[i], ey = y - d.y[i];
    double rho2 = (ex * ex + ey * ey) / (d.radius[i] * d.radius[i]);
    return d.lift[i] * (1.0 - 0.5 * rho2);
}

// ---------------------------------------------------------------------------
// Grids

// A north-up grid: its size and origin in its own system, and the origin in
// local coordinates of the reference when that is its system.
struct map_grid {
    int rows = 0, cols = 0;
    double west = 0.0, north = 0.0, res = 0.0;
    int epsg = GRID_EPSG;
    double west_local = 0.0, north_local = 0.0;
};

map_grid reference_grid(const pair_options &opt)
{
    map_grid g;
    g.rows = opt.rows;
    g.cols = opt.cols;
    g.west = GRID_WEST;
    g.north = GRID_NORTH;
    g.res = opt.res;
    return g;
}

OGRCoordinateTransformation *new_transform(int from_epsg, int to_epsg)
{
    OGRSpatialReference from, to;
    from.importFromEPSG(from_epsg);
    to.importFromEPSG(to_epsg);
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return OGRCreateCoordinateTransformation(&from, &to);
}

// The moving grid covers the reference's extent, its origin mov_offset of
// its cells east and south of the extent's north-west corner (in its own
// system, that of the extent's outline there).
bool moving_grid(const pair_options &opt, map_grid *g)
{
    g->res = opt.mov_res > 0.0 ? opt.mov_res : opt.res;
    g->epsg = opt.mov_epsg;
    double west = GRID_WEST, north = GRID_NORTH;
    double east = GRID_WEST + opt.cols * opt.res, south = GRID_NORTH - opt.rows * opt.res;
    if (g->epsg != GRID_EPSG) {
        OGRCoordinateTransformation *ct = new_transform(GRID_EPSG, g->epsg);
        if (!ct)
            return false;
        const int n = 64;
        std::vector<double> x, y;
        for (int k = 0; k <= n; ++k) {
            const double a = (double)k / n;
            const double xs[4] = {west + a * (east - west), east, west + a * (east - west), west};
            const double ys[4] = {north, north + a * (south - north), south,
                                  north + a * (south - north)};
            x.insert(x.end(), xs, xs + 4);
            y.insert(y.end(), ys, ys + 4);
        }
        const bool ok = ct->Transform((int)x.size(), x.data(), y.data());
        OGRCoordinateTransformation::DestroyCT(ct);
        if (!ok)
            return false;
        west = *std::min_element(x.begin(), x.end());
        east = *std::max_element(x.begin(), x.end());
        south = *std::min_element(y.begin(), y.end());
        north = *std::max_element(y.begin(), y.end());
    }
    const double shift = opt.mov_offset * g->res;
    g->west = west + shift;
    g->north = north - shift;
    g->west_local = shift;
    g->north_local = -shift;
    g->cols = std::max(1, (int)std::ceil((east - g->west) / g->res - 1e-9));
    g->rows = std::max(1, (int)std::ceil((g->north - south) / g->res - 1e-9));
    return g->cols <= MAX_SIDE && g->rows <= MAX_SIDE;
}

// ---------------------------------------------------------------------------
// Rows

struct pair_scene {
    terrain_model terrain;
    rigid_motion motion;
    disc_set patches;   // unstable terrain, in reference coordinates
    disc_set holes;     // missing data, in local coordinates of the moving cells
    uint64_t noise_key;
    double noise;
    double relief;
    double tilt_east, tilt_north;   // the plane's slopes, metres per metre
    double res;
    int cols;
    map_grid moving;
};

// Height of the scene's surface at local map coordinates: the terrain
// scaled by the relief factor, plus the tilted plane.
double surface_height(const pair_scene &s, double x, double y)
{
    return s.relief * terrain_height(s.terrain, x, y) + s.tilt_east * x + s.tilt_north * y;
}

void fill_reference_row(const pair_scene &s, int row, float *ref, unsigned char *mask,
                        std::vector<int> *near)
{
    double y = -((double)row + 0.5) * s.res;
    discs_near_segment(s.patches, 0.0, y, s.cols * s.res, y, near);
    for (int col = 0; col < s.cols; ++col) {
        double x = ((double)col + 0.5) * s.res;
        ref[col] = (float)surface_height(s, x, y);
        mask[col] = disc_at(s.patches, *near, x, y) < 0 ? 1 : 0;
    }
}

// Local coordinates of the centres of a row of moving cells; NaN where
// they cannot be transformed.
void moving_row_centres(const pair_scene &s, OGRCoordinateTransformation *ct, int row,
                        std::vector<double> *px, std::vector<double> *py)
{
    const map_grid &g = s.moving;
    px->resize((size_t)g.cols);
    py->resize((size_t)g.cols);
    if (!ct) {
        for (int col = 0; col < g.cols; ++col) {
            (*px)[(size_t)col] = g.west_local + ((double)col + 0.5) * g.res;
            (*py)[(size_t)col] = g.north_local - ((double)row + 0.5) * g.res;
        }
        return;
    }
    for (int col = 0; col < g.cols; ++col) {
        (*px)[(size_t)col] = g.west + ((double)col + 0.5) * g.res;
        (*py)[(size_t)col] = g.north - ((double)row + 0.5) * g.res;
    }
    std::vector<int> ok((size_t)g.cols);
    ct->Transform(g.cols, px->data(), py->data(), nullptr, ok.data());
    for (int col = 0; col < g.cols; ++col) {
        (*px)[(size_t)col] = ok[(size_t)col] ? (*px)[(size_t)col] - GRID_WEST : NAN;
        (*py)[(size_t)col] = ok[(size_t)col] ? (*py)[(size_t)col] - GRID_NORTH : NAN;
    }
}

// Every disc, for a row that is no straight segment in local coordinates.
void every_disc(const disc_set &d, std::vector<int> *near)
{
    near->clear();
    for (size_t i = 0; i < d.x.size(); ++i)
        near->push_back((int)i);
}

void fill_moving_row(const pair_scene &s, OGRCoordinateTransformation *ct, int row, float *mov,
                     std::vector<int> *near_patch, std::vector<int> *near_hole)
{
    std::vector<double> px, py;
    moving_row_centres(s, ct, row, &px, &py);
    const int cols = s.moving.cols;
    if (ct) {
        every_disc(s.patches, near_patch);
        every_disc(s.holes, near_hole);
    }
    else {
        const double west = s.moving.west_local, east = west + cols * s.moving.res;
        double ax, ay, bx, by;
        motion_preimage(s.motion, west, py[0], &ax, &ay);
        motion_preimage(s.motion, east, py[0], &bx, &by);
        discs_near_segment(s.patches, ax, ay, bx, by, near_patch);
        discs_near_segment(s.holes, west, py[0], east, py[0], near_hole);
    }
    for (int col = 0; col < cols; ++col) {
        const double x = px[(size_t)col], y = py[(size_t)col];
        if (std::isnan(x) || disc_at(s.holes, *near_hole, x, y) >= 0) {
            mov[col] = NAN;
            continue;
        }
        double qx, qy;
        motion_preimage(s.motion, x, y, &qx, &qy);
        double h = surface_height(s, qx, qy) + s.motion.dz;
        int patch = disc_at(s.patches, *near_patch, qx, qy);
        if (patch >= 0)
            h += patch_change(s.patches, patch, qx, qy);
        if (s.noise > 0.0)
            h += s.noise * cell_gaussian(s.noise_key, row, col);
        mov[col] = (float)h;
    }
}

// Rows [row0, row0 + n) of the reference and the mask, in parallel over
// rows.
void fill_reference_batch(const pair_scene &s, int row0, int n, float *ref, unsigned char *mask)
{
#pragma omp parallel
    {
        std::vector<int> near;
#pragma omp for schedule(static)
        for (int r = 0; r < n; ++r) {
            size_t off = (size_t)r * (size_t)s.cols;
            fill_reference_row(s, row0 + r, ref + off, mask + off, &near);
        }
    }
}

// Rows [row0, row0 + n) of the moving map, in parallel over rows (each
// thread with a transform of its own).
void fill_moving_batch(const pair_scene &s, int row0, int n, float *mov)
{
#pragma omp parallel
    {
        std::vector<int> near_a, near_b;
        OGRCoordinateTransformation *ct =
            s.moving.epsg != GRID_EPSG ? new_transform(s.moving.epsg, GRID_EPSG) : nullptr;
#pragma omp for schedule(static)
        for (int r = 0; r < n; ++r)
            fill_moving_row(s, ct, row0 + r, mov + (size_t)r * (size_t)s.moving.cols, &near_a,
                            &near_b);
        if (ct)
            OGRCoordinateTransformation::DestroyCT(ct);
    }
}

// ---------------------------------------------------------------------------
// Files

GDALDataset *create_map(const std::string &path, const map_grid &g, GDALDataType type)
{
    GDALDriver *drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    char strip[16];
    std::snprintf(strip, sizeof strip, "%d", STRIP_ROWS);
    CPLStringList co;
    co.SetNameValue("COMPRESS", "ZSTD");
    co.SetNameValue("ZSTD_LEVEL", "3");
    co.SetNameValue("PREDICTOR", type == GDT_Float32 ? "3" : "2");
    co.SetNameValue("BLOCKYSIZE", strip);
    co.SetNameValue("NUM_THREADS", "ALL_CPUS");
    GDALDataset *ds = drv ? drv->Create(path.c_str(), g.cols, g.rows, 1, type, co.List()) : nullptr;
    if (!ds)
        return nullptr;
    double gt[6] = {g.west, g.res, 0.0, g.north, 0.0, -g.res};
    OGRSpatialReference srs;
    srs.importFromEPSG(g.epsg);
    ds->SetGeoTransform(gt);
    ds->SetSpatialRef(&srs);
    if (type == GDT_Float32)
        ds->GetRasterBand(1)->SetNoDataValue(NAN);
    return ds;
}

bool write_rows(GDALDataset *ds, int row0, int n, int cols, GDALDataType type, void *buf)
{
    return ds->GetRasterBand(1)->RasterIO(GF_Write, 0, row0, cols, n, buf, cols, n, type, 0, 0) ==
           CE_None;
}

bool write_reference(const pair_scene &s, const pair_options &opt, GDALDataset *ref_ds,
                     GDALDataset *mask_ds)
{
    size_t batch_cells = (size_t)BATCH_ROWS * (size_t)opt.cols;
    std::vector<float> ref(batch_cells);
    std::vector<unsigned char> mask(batch_cells);
    for (int row0 = 0; row0 < opt.rows; row0 += BATCH_ROWS) {
        int n = opt.rows - row0 < BATCH_ROWS ? opt.rows - row0 : BATCH_ROWS;
        fill_reference_batch(s, row0, n, ref.data(), mask.data());
        if (!write_rows(ref_ds, row0, n, opt.cols, GDT_Float32, ref.data()) ||
            !write_rows(mask_ds, row0, n, opt.cols, GDT_Byte, mask.data()))
            return false;
    }
    return true;
}

bool write_moving(const pair_scene &s, GDALDataset *mov_ds)
{
    const map_grid &g = s.moving;
    std::vector<float> mov((size_t)BATCH_ROWS * (size_t)g.cols);
    for (int row0 = 0; row0 < g.rows; row0 += BATCH_ROWS) {
        int n = g.rows - row0 < BATCH_ROWS ? g.rows - row0 : BATCH_ROWS;
        fill_moving_batch(s, row0, n, mov.data());
        if (!write_rows(mov_ds, row0, n, g.cols, GDT_Float32, mov.data()))
            return false;
    }
    return true;
}

// The truth for both programs: (dx, dy, dz) is the shift elevshift undoes;
// tx, ty, tz, yaw is the inverse motion, as elevalign maps the moving model
// back onto the reference: yaw' = -yaw, t = -R(-yaw) d, tz = -dz.
bool write_truth(const std::string &path, const pair_options &opt, const rigid_motion &mo)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    // Adding 0.0 turns a negated zero into +0, so no "-0.0000000000".
    double tx = -(mo.cos_yaw * opt.dx + mo.sin_yaw * opt.dy) + 0.0;
    double ty = -(-mo.sin_yaw * opt.dx + mo.cos_yaw * opt.dy) + 0.0;
    std::fprintf(f, "dx=%.10f\ndy=%.10f\ndz=%.10f\n", opt.dx, opt.dy, opt.dz);
    std::fprintf(f, "tx=%.10f\nty=%.10f\ntz=%.10f\nyaw=%.10f\n", tx, ty, -opt.dz + 0.0,
                 -opt.yaw_deg + 0.0);
    return std::fclose(f) == 0;
}

pair_scene make_scene(const pair_options &opt, const map_grid &moving)
{
    pair_scene s;
    double width = opt.cols * opt.res, height = opt.rows * opt.res;
    double yaw = opt.yaw_deg * (PI / 180.0);
    s.terrain = make_terrain_model(opt.seed, opt.res);
    fit_terrain_to_grid(&s.terrain, width / s.terrain.scale, height / s.terrain.scale);
    s.motion = {0.5 * width, -0.5 * height, opt.dx, opt.dy, opt.dz, std::cos(yaw), std::sin(yaw)};
    s.patches = make_discs(opt.seed, 0x756e737461626c65ULL, opt.unstable, width, height);
    s.holes = make_discs(opt.seed, 0x686f6c6573ULL, opt.holes, width, height);
    s.noise_key = mix64(opt.seed ^ 0x6e6f697365ULL);
    s.noise = opt.noise;
    s.relief = opt.relief;
    s.tilt_east = opt.tilt * std::cos(PI / 6.0);
    s.tilt_north = opt.tilt * std::sin(PI / 6.0);
    s.res = opt.res;
    s.cols = opt.cols;
    s.moving = moving;
    return s;
}

// Closing flushes the last strips, so a full disk shows up only here.
bool close_map(GDALDataset *ds)
{
    if (!ds)
        return false;
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(ds));
    return CPLGetLastErrorType() < CE_Failure;
}

bool generate_pair(const pair_options &opt)
{
    std::string base = opt.dir + "/" + opt.prefix;
    map_grid moving;
    if (!moving_grid(opt, &moving)) {
        std::fprintf(stderr, "samplepair: no moving grid of %g cells in EPSG:%d covers the "
                             "reference\n", opt.mov_res, opt.mov_epsg);
        return false;
    }
    pair_scene s = make_scene(opt, moving);
    const map_grid reference = reference_grid(opt);
    GDALDataset *ref_ds = create_map(base + "_ref.tif", reference, GDT_Float32);
    GDALDataset *mov_ds = create_map(base + "_mov.tif", moving, GDT_Float32);
    GDALDataset *mask_ds = create_map(base + "_mask.tif", reference, GDT_Byte);
    bool ok = ref_ds && mov_ds && mask_ds && write_reference(s, opt, ref_ds, mask_ds) &&
              write_moving(s, mov_ds);
    ok = close_map(ref_ds) && ok;
    ok = close_map(mov_ds) && ok;
    ok = close_map(mask_ds) && ok;
    if (!ok) {
        std::fprintf(stderr, "samplepair: cannot write the maps in %s\n", opt.dir.c_str());
        return false;
    }
    if (!write_truth(base + "_truth.txt", opt, s.motion)) {
        std::fprintf(stderr, "samplepair: cannot write %s_truth.txt\n", base.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    pair_options opt;
    if (!parse_command_line(argc, argv, &opt)) {
        print_usage();
        return EXIT_BAD_ARGS;
    }
    GDALAllRegister();
    // A small block cache: finished strips go to disk instead of piling up.
    GDALSetCacheMax64((GIntBig)16 << 20);
    if (!generate_pair(opt))
        return 1;
    std::printf("samplepair: %s/%s_{ref,mov,mask}.tif and %s_truth.txt (%d x %d cells of %g m)\n",
                opt.dir.c_str(), opt.prefix.c_str(), opt.prefix.c_str(), opt.rows, opt.cols,
                opt.res);
    return 0;
}
