// grf_noise: adds spatially correlated noise to a one-band GeoTIFF in place:
// a Gaussian random field of standard deviation sigma whose correlation
// between cells r cells apart is exp(-r^2 / (2 length^2)) (white noise for
// length 0), for the calibration of the programs' intervals
// (bench/calibration.sh). The field is white noise from the seed smoothed
// with a Gaussian kernel of standard deviation length / sqrt(2) along rows
// and columns, over the map and a margin around it, then scaled to sigma.
// Before the noise, the heights may be scaled (scale=, to lower the relief)
// and raised (offset=, to plant a vertical shift): z' = scale z + offset +
// noise.
//
// usage: grf_noise map=FILE length=CELLS sigma=S seed=N [scale=F] [offset=DZ]

#include <gdal_priv.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct noise_options {
    std::string map;
    double length = 0.0;
    double sigma = 1.0;
    uint64_t seed = 1;
    double scale = 1.0;
    double offset = 0.0;
};

bool parse(int argc, char **argv, noise_options *opt)
{
    for (int i = 1; i < argc; i++) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq)
            return false;
        const std::string key(argv[i], eq - argv[i]);
        const char *value = eq + 1;
        if (key == "map")
            opt->map = value;
        else if (key == "length")
            opt->length = std::atof(value);
        else if (key == "sigma")
            opt->sigma = std::atof(value);
        else if (key == "seed")
            opt->seed = std::strtoull(value, nullptr, 10);
        else if (key == "scale")
            opt->scale = std::atof(value);
        else if (key == "offset")
            opt->offset = std::atof(value);
        else
            return false;
    }
    return !opt->map.empty() && opt->length >= 0.0 && opt->sigma >= 0.0;
}

std::vector<double> gaussian_kernel(double s)
{
    const int half = (int)std::ceil(4.0 * s);
    std::vector<double> k(2 * half + 1);
    double sum = 0.0;
    for (int i = -half; i <= half; i++)
        sum += k[i + half] = std::exp(-0.5 * (i * (double)i) / (s * s));
    for (double &v : k)
        v /= sum;
    return k;
}

// Smooths the rows (stride 1) or the columns (stride width) of a
// width x height field, keeping only the cells whose window fits.
void smooth(const std::vector<double> &in, int width, int height, bool rows,
            const std::vector<double> &k, std::vector<double> *out)
{
    const int half = (int)(k.size() / 2);
    out->assign(in.size(), 0.0);
#pragma omp parallel for
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            const int at = rows ? c : r, limit = rows ? width : height;
            if (at < half || at >= limit - half)
                continue;
            double s = 0.0;
            for (int i = -half; i <= half; i++) {
                const int rr = rows ? r : r + i, cc = rows ? c + i : c;
                s += k[i + half] * in[(size_t)rr * width + cc];
            }
            (*out)[(size_t)r * width + c] = s;
        }
}

// The field for a rows x cols map: unit variance, then sigma.
std::vector<double> field(int rows, int cols, const noise_options &opt)
{
    std::mt19937_64 rng(opt.seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    if (opt.length == 0.0) {
        std::vector<double> f((size_t)rows * cols);
        for (double &v : f)
            v = opt.sigma * normal(rng);
        return f;
    }
    const std::vector<double> k = gaussian_kernel(opt.length / std::sqrt(2.0));
    const int half = (int)(k.size() / 2);
    const int width = cols + 2 * half, height = rows + 2 * half;
    std::vector<double> white((size_t)width * height), a, b;
    for (double &v : white)
        v = normal(rng);
    smooth(white, width, height, true, k, &a);
    smooth(a, width, height, false, k, &b);
    // A sum of independent unit normals with weights k_i k_j has variance
    // (sum k_i^2)^2.
    double k2 = 0.0;
    for (double v : k)
        k2 += v * v;
    const double scale = opt.sigma / k2;
    std::vector<double> f((size_t)rows * cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            f[(size_t)r * cols + c] = scale * b[(size_t)(r + half) * width + (c + half)];
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    noise_options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: grf_noise map=FILE length=CELLS sigma=S seed=N [scale=F] [offset=DZ]\n");
        return 2;
    }
    GDALAllRegister();
    GDALDataset *ds = (GDALDataset *)GDALOpen(opt.map.c_str(), GA_Update);
    if (!ds) {
        std::fprintf(stderr, "grf_noise: cannot open %s\n", opt.map.c_str());
        return 1;
    }
    const int rows = ds->GetRasterYSize(), cols = ds->GetRasterXSize();
    GDALRasterBand *band = ds->GetRasterBand(1);
    std::vector<double> z((size_t)rows * cols);
    int has_nodata = 0;
    const double nodata = band->GetNoDataValue(&has_nodata);
    bool ok = band->RasterIO(GF_Read, 0, 0, cols, rows, z.data(), cols, rows, GDT_Float64, 0, 0) ==
              CE_None;
    const std::vector<double> noise = field(rows, cols, opt);
    for (size_t i = 0; i < z.size(); i++)
        if (!(has_nodata && (z[i] == nodata || (std::isnan(nodata) && std::isnan(z[i])))))
            z[i] = opt.scale * z[i] + opt.offset + noise[i];
    ok = ok && band->RasterIO(GF_Write, 0, 0, cols, rows, z.data(), cols, rows, GDT_Float64, 0,
                              0) == CE_None;
    GDALClose(ds);
    if (!ok) {
        std::fprintf(stderr, "grf_noise: cannot read or write %s\n", opt.map.c_str());
        return 1;
    }
    return 0;
}
