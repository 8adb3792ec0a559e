/* What a record of the run needs from the host: the command line the parser
 * saw and the file behind a map name. */
#include <string>

#include "gis.h"
#include "internal.h"
#include "hg_module.h"
#include "hg_maps.h"

const char *hg_recreate_command(void) { return hostgis_command_line(); }

const char *hg_find_raster_file(const char *name, const char *mapset)
{
    static thread_local std::string path;
    if (hg_names_file(name)) {
        path = name;
        return path.c_str();
    }
    const char *dir = G_find_raster2(name, mapset);
    if (!dir)
        return NULL;
    path = hostgis_map_path(dir, name);
    return path.c_str();
}
