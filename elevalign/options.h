/* elevalign's options: the interface of the module, and the settings of
 * the ICP taken from their answers and an initial transform file. */
#ifndef ELEVALIGN_OPTIONS_H
#define ELEVALIGN_OPTIONS_H

#include "elevalign.h"
#include "gis.h"

struct parsed_options {
    struct Option *reference, *source, *output, *mask, *unstable;
    struct Option *dof, *levels, *stride, *max_iterations;
    struct Option *trim, *huber, *tolerance, *distance_max, *slope_max;
    struct Option *init_dx, *init_dy, *init_dz, *init_yaw, *init_roll, *init_pitch;
    struct Option *transform_out, *stats_out, *threads, *memory;
    struct Option *init_transform;
    struct Option *report, *plot;
    struct Option *check_points, *points_columns, *points_crs;
};

/* A mask record is read when a mask or unstable terrain is given. */
static inline int has_mask(const struct icp_options *opts)
{
    return opts->mask || opts->unstable;
}

void declare_module(void);
void declare_options(struct parsed_options *o);
void take_options(const struct parsed_options *parsed, struct icp_options *opts);

#endif
