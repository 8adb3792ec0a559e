/* The history that every map a run writes carries. */
#include "raster.h"
#include "run.h"

void write_history(const char *name)
{
    struct History hist;
    Rast_short_history(name, "raster", &hist);
    Rast_command_history(&hist);
    Rast_write_history(name, &hist);
}
