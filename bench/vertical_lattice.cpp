/* The vertical change of a moving map in EGM96 heights onto a reference
 * in ellipsoidal heights, as the host applies it (exactly at a lattice of
 * cells, bilinear between), against PROJ at every cell: the time of each
 * and the largest difference, for a square grid in UTM 33N near 16 E,
 * 48 N at several cell sizes.
 *
 * usage: vertical_lattice [size=2000] [dir=DIR]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_srs_api.h>
#include <proj.h>
#include <proj_experimental.h>

#include "gis.h"
#include "raster.h"
#include "hg_maps.h"

static double now_seconds(void)
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

/* A tiny map of the grid's extent in system srs ("3D": UTM 33N with
 * ellipsoidal heights); only its system and grid matter. */
static void write_map(const std::string &path, int size, double res, const char *srs)
{
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), size, size, 1,
                                 GDT_Float32, NULL);
    double gt[6] = {574000.0, res, 0.0, 5318000.0, 0.0, -res};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReferenceH s = OSRNewSpatialReference(NULL);
    if (strcmp(srs, "3D") == 0) {
        OSRImportFromEPSG(s, 32633);
        OSRPromoteTo3D(s, NULL);
    }
    else {
        OSRSetFromUserInput(s, srs);
    }
    GDALSetSpatialRef(ds, s);
    OSRDestroySpatialReference(s);
    GDALClose(ds);
}

/* The change at every cell, from PROJ point by point. */
static std::vector<double> exact_change(int size, double res)
{
    PJ_CONTEXT *ctx = proj_context_create();
    PJ *from = proj_create(ctx, "EPSG:32633+5773");
    PJ *utm = proj_create(ctx, "EPSG:32633");
    PJ *to = proj_crs_promote_to_3D(ctx, NULL, utm);
    PJ *op = proj_create_crs_to_crs_from_pj(ctx, from, to, NULL, NULL);
    PJ *visual = proj_normalize_for_visualization(ctx, op);
    std::vector<double> z((size_t)size * size, 0.0), x(z.size()), y(z.size());
    for (int r = 0; r < size; r++)
        for (int c = 0; c < size; c++) {
            x[(size_t)r * size + c] = 574000.0 + (c + 0.5) * res;
            y[(size_t)r * size + c] = 5318000.0 - (r + 0.5) * res;
        }
    proj_trans_generic(visual, PJ_FWD, x.data(), sizeof(double), z.size(), y.data(),
                       sizeof(double), z.size(), z.data(), sizeof(double), z.size(), NULL, 0, 0);
    for (PJ *p : {from, utm, to, op, visual})
        proj_destroy(p);
    proj_context_destroy(ctx);
    return z;
}

int main(int argc, char **argv)
{
    int size = 2000;
    std::string dir = "/tmp";
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "size=", 5) == 0)
            size = atoi(argv[i] + 5);
        else if (strncmp(argv[i], "dir=", 4) == 0)
            dir = argv[i] + 4;
    }
    setenv("ORVANE_MAPSET", dir.c_str(), 1);
    G_gisinit(argv[0]);
    printf("%d x %d cells; times in seconds\n", size, size);
    printf("%8s %12s %12s %14s\n", "cell (m)", "lattice", "every cell", "largest diff (m)");
    for (double res : {1.0, 10.0, 30.0, 100.0}) {
        write_map(dir + "/vl_mov.tif", size, res, "EPSG:32633+5773");
        write_map(dir + "/vl_ref.tif", size, res, "3D");
        struct Cell_head hd;
        Rast_get_cellhd("vl_ref", "", &hd);
        Rast_set_window(&hd);
        hg_check_height_map("vl_ref");
        hg_check_height_map("vl_mov");
        hg_check_vertical("vl_mov", "vl_ref");
        std::vector<double> lattice((size_t)size * size, 0.0);
        double t0 = now_seconds();
        hg_apply_vertical_change(lattice.data());
        const double t_lattice = now_seconds() - t0;
        t0 = now_seconds();
        const std::vector<double> exact = exact_change(size, res);
        const double t_exact = now_seconds() - t0;
        double worst = 0.0;
        for (size_t k = 0; k < exact.size(); k++)
            worst = fmax(worst, fabs(exact[k] - lattice[k]));
        printf("%8.0f %12.3f %12.3f %14.2e\n", res, t_lattice, t_exact, worst);
        fflush(stdout);
    }
    return 0;
}
