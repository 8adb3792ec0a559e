/* Map and file input/output of elevshift: loaders, derived map names, the
 * output maps with their histories, the height difference on stable cells
 * before and as written, and the transform file. */
#ifndef ELEVSHIFT_NKIO_H
#define ELEVSHIFT_NKIO_H

#include "nkcoreg.h"
#include "report.h"

/* Buffer size of a derived map name, terminator included. */
#define DERIVED_NAME_SIZE 256

void derived_map_name(char *name, const char *base, const char *suffix);
void check_derived_output(const char *base, const char *suffix);

void survey_stable_before(const struct nk_inputs *in, double *room, bool plot, int threads,
                          struct dh_survey *survey);
void write_corrected_maps(const struct nk_inputs *in, const struct solve_settings *set,
                          double dz, double dx, double dy, const char *output,
                          struct dh_survey *survey);
void write_intermediate_maps(const struct nk_inputs *in, const double *slope,
                             const double *aspect, const char *output);

void write_nk_transform(const char *path, double dz, double dx, double dy);
void read_nk_transform(const char *path, double *dz, double *dx, double *dy);

#endif
