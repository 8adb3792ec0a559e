/* Points from an ICESat-2 ATL06 file (land-ice heights): every beam's
 * land_ice_segments, on the WGS 84 ellipsoid in longitude and latitude.
 * A segment whose atl06_quality_summary is not 0 is left out. */
#include "points.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <hdf5.h>

#include "gis.h"

// Recognises an HDF5 file by its first eight bytes and reads ATL06 segments from it into raw
// points. read_atl06_points opens the file and goes through the beams; read_beam loads four
// datasets of equal length and passes on the segments that have a clear quality flag and finite
// values. A beam may be absent, but one that is present must have all four datasets, or the run
// ends.
int points_file_is_hdf5(const char *path)
{
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    const size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    // The length is tested first, so a file shorter than the signature is never compared.
    return n == sizeof head && memcmp(head, signature, sizeof head) == 0;
}

// A beam's place in this list is its track key, so each beam becomes one track.
static const char *const beams[] = {"gt1l", "gt1r", "gt2l", "gt2r", "gt3l", "gt3r"};

/* Heights at or above this are ATL06's fill value (the largest float). */
static const double ATL06_FILL = 3.0e38;

// H5Lexists needs every group above the last link to exist, so the path is tested step by step:
// "/gt1l" first, then "/gt1l/land_ice_segments". The search starts past the leading slash.
static bool link_exists(hid_t file, const std::string &path)
{
    size_t at = 0;
    while ((at = path.find('/', at + 1)) != std::string::npos)
        if (H5Lexists(file, path.substr(0, at).c_str(), H5P_DEFAULT) <= 0)
            return false;
    return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0;
}

/* A one-dimensional dataset read as type into values; false when it is
 * missing or not one-dimensional. */
template <typename T>
static bool read_vector(hid_t file, const std::string &path, hid_t type, std::vector<T> *values)
{
    if (!link_exists(file, path))
        return false;
    hid_t set = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (set < 0)
        return false;
    hid_t space = H5Dget_space(set);
    hsize_t dims[2] = {0, 0};
    const int rank = H5Sget_simple_extent_ndims(space);
    // The rank is tested before the extent is read, so a dataset of another shape is refused
    // rather than flattened.
    bool ok = rank == 1 && H5Sget_simple_extent_dims(space, dims, NULL) == 1;
    if (ok) {
        values->resize((size_t)dims[0]);
        // An empty dataset counts as read, with no values; the beam is then found but adds no
        // points.
        ok = dims[0] == 0 || H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values->data()) >= 0;
    }
    H5Sclose(space);
    H5Dclose(set);
    return ok;
}

[[noreturn]] static void refuse_dataset(const struct points_request *req, const std::string &path)
{
    G_fatal_error(_("Points file <%s> (%s=): ATL06 dataset <%s> is missing or cannot be read as "
                    "one value per segment."),
                  req->path, req->option, path.c_str());
}

/* One beam's segments; false when the file has no such beam. */
static bool read_beam(const struct points_request *req, hid_t file, int beam,
                      struct raw_points *raw)
{
    const std::string group = std::string("/") + beams[beam] + "/land_ice_segments";
    if (!link_exists(file, group))
        return false;
    std::vector<double> lat, lon, h;
    std::vector<int> quality;
    const char *names[] = {"latitude", "longitude", "h_li", "atl06_quality_summary"};
    if (!read_vector(file, group + "/" + names[0], H5T_NATIVE_DOUBLE, &lat))
        refuse_dataset(req, group + "/" + names[0]);
    if (!read_vector(file, group + "/" + names[1], H5T_NATIVE_DOUBLE, &lon))
        refuse_dataset(req, group + "/" + names[1]);
    if (!read_vector(file, group + "/" + names[2], H5T_NATIVE_DOUBLE, &h))
        refuse_dataset(req, group + "/" + names[2]);
    if (!read_vector(file, group + "/" + names[3], H5T_NATIVE_INT, &quality))
        refuse_dataset(req, group + "/" + names[3]);
    if (lon.size() != lat.size() || h.size() != lat.size() || quality.size() != lat.size())
        G_fatal_error(_("Points file <%s> (%s=): the datasets of %s differ in length."),
                      req->path, req->option, group.c_str());
    // Each segment falls under one heading, the quality flag first: a flagged segment without a
    // height counts as flagged only. The others go in with longitude as x, the order srs_from
    // sets.
    for (size_t i = 0; i < lat.size(); i++) {
        raw->records++;
        if (quality[i] != 0)
            raw->flagged++;
        else if (!isfinite(lat[i]) || !isfinite(lon[i]) || !isfinite(h[i]) || h[i] >= ATL06_FILL)
            raw->no_height++;
        else
            raw_points_put(raw, lon[i], lat[i], h[i], beam);
    }
    return true;
}

void read_atl06_points(const struct points_request *req, struct raw_points *raw)
{
    // Stops HDF5 from printing its own error stack; failures still show in the return values,
    // which the code here turns into its own messages.
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    hid_t file = H5Fopen(req->path, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        G_fatal_error(_("Points file <%s> (%s=): cannot open it as HDF5."), req->path,
                      req->option);
    snprintf(raw->format, sizeof raw->format, "%s", "ATL06");
    // A system given by the user takes precedence over longitude and latitude on WGS 84.
    snprintf(raw->crs_wkt, sizeof raw->crs_wkt, "%s", req->crs ? req->crs : "EPSG:4326");
    int found = 0;
    for (int b = 0; b < (int)(sizeof beams / sizeof beams[0]); b++)
        found += read_beam(req, file, b, raw);
    H5Fclose(file);
    if (!found)
        G_fatal_error(_("Points file <%s> (%s=) is HDF5 but holds no ATL06 beam (gt1l ... gt3r "
                        "with land_ice_segments)."),
                      req->path, req->option);
    G_message(_("ATL06 heights are on the WGS 84 ellipsoid: the DEM's heights must be "
                "ellipsoidal too."));
}
