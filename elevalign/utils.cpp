/* The memory the run needs and the transform file. */
#include <algorithm>

#include <math.h>
#include <string.h>

#include "icp_internal.h"
#include "hg_files.h"
#include "hg_grid.h"

/* Bytes the run holds at its peak, for the check before any map is read;
 * keep it true when an allocation changes. Through the run: reference and
 * source heights (8 bytes a cell each) and the mask (1, when given),
 * loaded here; the normals of the reference (3 x 4), and its slope (4) when
 * the slope gate is on (normals.cpp). Then the ICP's work arrays for every
 * sampled cell of the finest level: the residual (8) and the blended normal
 * (3 x 4, icp.cpp), and at worst every magnitude as a trimming candidate
 * (8, trimming.cpp). The survey of stable terrain then takes the normals'
 * block for its 8 bytes a cell that may be stable, and a slope class for
 * every cell, and another in the survey for every cell that may be stable
 * (1 + 1, survey.cpp); the output needs two bands of
 * rows (resample.cpp) beside them. */
int64_t run_memory_bytes(const struct grid_info *grid, const struct icp_options *opts)
{
    const int64_t cells = hg_grid_cells(grid);
    const int64_t stride = level_stride(opts->stride, 0);
    const int64_t samples =
        ((grid->rows + stride - 1) / stride) * ((grid->cols + stride - 1) / stride);
    const int64_t normals = slope_gate_on(opts) ? 4 * 4 : 3 * 4;
    const int64_t held = cells * (8 + 8 + (opts->mask ? 1 : 0) + (opts->unstable ? 2 : 0) + normals);
    const int64_t icp = samples * (8 + 3 * 4 + 8);
    const int64_t output = cells * (1 + 1) + 2 * RESAMPLE_BAND_ROWS * (int64_t)grid->cols * 4;
    return held + std::max(icp + floor_window_bytes(grid, opts), output);
}

void write_transform(const char *path, const struct rigid_params *params, int dof)
{
    if (!path)
        return;
    FILE *fp = hg_begin_text_file(path);
    if (!fp) {
        G_warning(_("Unable to write transform file %s"), path);
        return;
    }
    fprintf(fp, "# elevalign transform (dof=%d)\n", dof);
    fprintf(fp, "tx=%.10f\nty=%.10f\ntz=%.10f\n", params->tx, params->ty, params->tz);
    fprintf(fp, "yaw=%.10f\nroll=%.10f\npitch=%.10f\n", params->yaw, params->roll, params->pitch);
    if (hg_commit_text_file(fp) != 0)
        G_warning(_("Unable to write transform file %s"), path);
}
