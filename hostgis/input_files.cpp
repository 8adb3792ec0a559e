/* Inputs given as files: a value of an input option that names a raster
 * file outside the mapsets (a GeoTIFF of a project folder, a VRT mosaic of
 * tiles, a COG) rather than a map. A map is the GeoTIFF NAME.tif of a
 * mapset and is opened by the GeoTIFF driver alone; a file is opened by
 * whichever raster driver of GDAL reads it, since the user named it
 * himself. */
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "internal.h"
#include "hg_maps.h"
#include "hg_module.h"

/* Suffixes of raster files that users name as inputs. */
static const char *const raster_suffixes[] = {
    ".tif", ".tiff", ".vrt", ".img", ".nc", ".asc", ".dem", ".bil", ".flt", ".hgt",
    ".jp2", ".grd", ".adf", ".dt0", ".dt1", ".dt2", ".ers", ".rst", ".sdat",
};

static int has_raster_suffix(const char *value)
{
    const size_t len = strlen(value);
    for (const char *suffix : raster_suffixes) {
        const size_t n = strlen(suffix);
        if (len > n && strcasecmp(value + len - n, suffix) == 0)
            return 1;
    }
    return 0;
}

/* A map of the search path keeps its name even when that name ends in a
 * raster suffix (a map "dem.tif" is the file dem.tif.tif). */
int hg_names_file(const char *value)
{
    if (!value || !*value)
        return 0;
    if (strchr(value, '/'))
        return 1;
    return has_raster_suffix(value) && !G_find_raster2(value, "");
}

/* A map is often named as its file (sfm=mov.tif): when the name without
 * the suffix is a map, the message says so. */
[[noreturn]] static void refuse_missing_file(const char *path)
{
    const size_t len = strlen(path);
    if (!strchr(path, '/') && len > 4 && strcasecmp(path + len - 4, ".tif") == 0) {
        const std::string bare(path, len - 4);
        if (G_find_raster2(bare.c_str(), ""))
            G_fatal_error(_("Raster map <%s> not found: did you mean <%s>? (map NAME is the file "
                            "NAME.tif)"),
                          path, bare.c_str());
    }
    G_fatal_error(_("Raster file <%s> not found: %s (a value with a '/' or a raster file "
                    "suffix is a file path, relative to the working directory; a map is named "
                    "without its .tif)"),
                  path, strerror(errno));
}

std::string hostgis_find_input_file(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        refuse_missing_file(path);
    if (!S_ISREG(st.st_mode))
        G_fatal_error(_("Raster file <%s> is not a regular file (a directory, a device or a "
                        "pipe): name the raster file itself"),
                      path);
    return path;
}

std::string hostgis_input_stem(const char *name)
{
    if (!hg_names_file(name))
        return name;
    std::string stem = hostgis_name_of(name);
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0)
        stem.erase(dot);
    return hg_legal_map_name(stem.c_str()) ? stem : "input";
}

struct Option *hg_define_input_option(const char *key, const char *description)
{
    struct Option *opt = hg_define_standard_option_as(STD_OPT_RASTER_INPUT, key, description);
    /* The parser's check of map names is for maps alone: the role of its
     * own lets a path through, and the host checks the value when it
     * finds the map or the file. */
    opt->role = HG_OPT_MAP_OR_FILE;
    return opt;
}

int hg_is_input_map_option(const struct Option *opt)
{
    return opt->role == STD_OPT_RASTER_INPUT || opt->role == HG_OPT_MAP_OR_FILE;
}
