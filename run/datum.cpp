/* Heights on one vertical surface: the moving map's put onto the
 * reference's when both declare theirs, and a warning when neither
 * change was made and the height difference on stable terrain looks like
 * the geoid's height above the ellipsoid. */
#include <math.h>

#include "gis.h"
#include "hg_maps.h"
#include "run.h"

/* A difference is of the size of the geoid's height when it is within
 * this share of it; a geoid nearer the ellipsoid than GEOID_LEAST metres
 * says nothing. */
#define GEOID_SHARE 0.2
#define GEOID_LEAST 2.0

void put_on_reference_surface(struct raster_buf *moving)
{
    struct hg_vertical_change change;
    if (!hg_planned_vertical_change(&change))
        return;
    hg_apply_vertical_change(moving->values);
    report_set_vertical_change(change.from, change.to, change.at_centre, change.lattice_step);
}

void warn_of_datum_difference(const struct dh_stats *before, const char *moving,
                              const char *reference)
{
    struct hg_vertical_change change;
    double lon, lat, geoid;
    if (hg_planned_vertical_change(&change) || before->count < 1 || !isfinite(before->median) ||
        !hg_geoid_height_at_centre(&lon, &lat, &geoid) || fabs(geoid) < GEOID_LEAST)
        return;
    if (fabs(fabs(before->median) - fabs(geoid)) > GEOID_SHARE * fabs(geoid))
        return;
    G_warning(_("The median height difference on stable terrain, %.2f m, is of the size of the "
                "geoid's height above the ellipsoid here (EGM96 above WGS 84 at longitude %.4f, "
                "latitude %.4f: %.2f m): the vertical references of <%s> and <%s> may differ, "
                "one on a geoid, the other on the ellipsoid. Declare them (for example "
                "gdal_edit.py -a_srs EPSG:32633+5773 FILE for UTM 33N with EGM96 heights) and "
                "the heights are put onto one surface."),
              before->median, lon, lat, geoid, moving, reference);
    report_set_datum_warning(before->median, geoid);
}
