/* Points of any of the formats read into the grid's system, by track. */
#include "points.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <ogr_srs_api.h>

#include "gis.h"

/* An array of count elements of size bytes moved into one of room. */
static void *grown(void *old, int64_t count, int64_t room, size_t size)
{
    // The block is always a new one, so the old values must be copied before old is freed. On the
    // first growth count is 0 and old is NULL, and the copy is skipped.
    void *p = G_malloc((size_t)room * size);
    if (count > 0)
        memcpy(p, old, (size_t)count * size);
    G_free(old);
    return p;
}

void raw_points_put(struct raw_points *raw, double x, double y, double z, int64_t track_key)
{
    // The four arrays share one count and one room, so they grow together. The room starts at 4096
    // and doubles: the 4097th point moves all four into room for 8192.
    if (raw->count == raw->room) {
        const int64_t n = raw->count;
        raw->room = raw->room ? 2 * raw->room : 4096;
        raw->x = (double *)grown(raw->x, n, raw->room, sizeof(double));
        raw->y = (double *)grown(raw->y, n, raw->room, sizeof(double));
        raw->z = (double *)grown(raw->z, n, raw->room, sizeof(double));
        raw->track_key = (int64_t *)grown(raw->track_key, n, raw->room, sizeof(int64_t));
    }
    raw->x[raw->count] = x;
    raw->y[raw->count] = y;
    raw->z[raw->count] = z;
    raw->track_key[raw->count] = track_key;
    raw->count++;
}

void raw_points_free(struct raw_points *raw)
{
    G_free(raw->x);
    G_free(raw->y);
    G_free(raw->z);
    G_free(raw->track_key);
    // With the pointers NULL and the room 0, a second call frees nothing twice and a later
    // raw_points_put starts afresh.
    raw->x = raw->y = raw->z = NULL;
    raw->track_key = NULL;
    raw->count = raw->room = 0;
}

// The caller owns the handle returned; NULL means that the text names no system GDAL can read.
static OGRSpatialReferenceH srs_from(const char *text)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(NULL);
    if (OSRSetFromUserInput(srs, text) != OGRERR_NONE) {
        OSRDestroySpatialReference(srs);
        return NULL;
    }
    // Puts x first as longitude or easting. Without it GDAL would follow the authority's own axis
    // order, which for EPSG:4326 is latitude first, and the coordinates would be swapped.
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

// Gives a label such as "EPSG:32633" when the system has an authority and a code, else its name.
static void label_crs(OGRSpatialReferenceH srs, char *label, size_t size)
{
    const char *name = OSRGetName(srs);
    const char *auth = OSRGetAuthorityName(srs, NULL);
    const char *code = OSRGetAuthorityCode(srs, NULL);
    if (auth && code)
        snprintf(label, size, "%s:%s", auth, code);
    else
        snprintf(label, size, "%s", name ? name : "unnamed");
}

/* The points moved from their system into the grid's, in place; those
 * that the transformation cannot move get NaN. */
static void move_points(const struct points_request *req, struct raw_points *raw,
                        const char *grid_wkt, struct point_set *set)
{
    // A grid without a system leaves nothing to transform into: the coordinates stay as read, and
    // not_moved stays 0.
    if (!grid_wkt[0]) {
        snprintf(set->crs, sizeof set->crs, "%s", "the grid's");
        return;
    }
    OGRSpatialReferenceH from = srs_from(raw->crs_wkt);
    if (!from)
        G_fatal_error(_("Points file <%s> (%s=): its coordinate system cannot be read: %s"),
                      req->path, req->option, raw->crs_wkt);
    OGRSpatialReferenceH to = srs_from(grid_wkt);
    label_crs(from, set->crs, sizeof set->crs);
    // An unreadable grid system and a pair of systems without a transformation both leave ct NULL
    // and end in the same message.
    OGRCoordinateTransformationH ct = to ? OCTNewCoordinateTransformation(from, to) : NULL;
    if (!ct)
        G_fatal_error(_("Points file <%s> (%s=): no transformation from its coordinate system "
                        "(%s) into the grid's."),
                      req->path, req->option, set->crs);
    std::vector<int> ok((size_t)raw->count);
    if (raw->count > 0)
        OCTTransformEx(ct, (int)raw->count, raw->x, raw->y, NULL, ok.data());
    // Success is judged point by point, so one bad point does not cost the others. A NaN in x
    // alone is enough for keep_by_track to drop the point, and leaving it in its place keeps the
    // arrays and track keys aligned. A point that was already without a finite position counts
    // here too.
    for (int64_t k = 0; k < raw->count; k++)
        if (!ok[(size_t)k] || !isfinite(raw->x[k]) || !isfinite(raw->y[k])) {
            raw->x[k] = NAN;
            set->not_moved++;
        }
    OCTDestroyCoordinateTransformation(ct);
    OSRDestroySpatialReference(from);
    OSRDestroySpatialReference(to);
}

/* A gap this many times the typical spacing along a track (the median
 * distance between consecutive points) starts a new track. */
static const double TRACK_GAP_SPACINGS = 10.0;

/* Without track keys, a track is a run of consecutive points: the keys
 * are set by the gaps between them. */
static void tracks_by_gaps(const std::vector<int64_t> &keep, struct raw_points *raw)
{
    // Entry i - 1 is the distance from kept point i - 1 to kept point i, in the grid's units, as
    // the points have been moved by now.
    std::vector<double> gaps;
    for (size_t i = 1; i < keep.size(); i++)
        gaps.push_back(hypot(raw->x[keep[i]] - raw->x[keep[i - 1]],
                             raw->y[keep[i]] - raw->y[keep[i - 1]]));
    // With fewer than two points there is no gap and the limit is never consulted.
    double limit = INFINITY;
    if (!gaps.empty()) {
        std::vector<double> sorted(gaps);
        // Takes the upper median without a full sort, on a copy because the loop below needs the
        // gaps in file order. Gaps of 20, 20, 500, 20 and 21 have the median 20 and so the limit
        // 200; the 500 starts a new track, and the six points get the keys 0, 0, 0, 1, 1, 1.
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        limit = TRACK_GAP_SPACINGS * sorted[sorted.size() / 2];
    }
    int64_t key = 0;
    for (size_t i = 0; i < keep.size(); i++) {
        // A gap equal to the limit still belongs to the track.
        if (i > 0 && !(gaps[i - 1] <= limit))
            key++;
        raw->track_key[keep[i]] = key;
    }
}

static void allocate_set(int64_t count, struct point_set *set)
{
    set->x = (double *)G_malloc((size_t)count * sizeof(double));
    set->y = (double *)G_malloc((size_t)count * sizeof(double));
    set->z = (double *)G_malloc((size_t)count * sizeof(double));
    set->track = (int32_t *)G_malloc((size_t)count * sizeof(int32_t));
    set->count = count;
}

/* The points with a position and a height, grouped by track in the order
 * of each track's first point, file order within a track. */
static void keep_by_track(struct raw_points *raw, struct point_set *set)
{
    std::vector<int64_t> keep;
    // Only the position is tested here; a point without a height has to be held back by the
    // reader, as read_beam does.
    for (int64_t k = 0; k < raw->count; k++)
        if (isfinite(raw->x[k]) && isfinite(raw->y[k]))
            keep.push_back(k);
    // The first kept key speaks for all, since a reader gives keys either to every point or to
    // none.
    if (!keep.empty() && raw->track_key[keep[0]] < 0)
        tracks_by_gaps(keep, raw);
    std::unordered_map<int64_t, int32_t> number_of;
    std::vector<int32_t> track_of(keep.size());
    for (size_t i = 0; i < keep.size(); i++) {
        const int64_t key = raw->track_key[keep[i]];
        // emplace leaves a key already present untouched, so a new key gets the next free number
        // and a known one its old number: keys 7, 3, 7 become tracks 0, 1, 0.
        auto found = number_of.emplace(key, (int32_t)number_of.size());
        track_of[i] = found.first->second;
    }
    std::vector<size_t> order(keep.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // The sort must be stable: points of one track compare equal, and only their file order keeps
    // them in along-track order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return track_of[a] < track_of[b]; });
    allocate_set((int64_t)keep.size(), set);
    for (size_t i = 0; i < order.size(); i++) {
        const int64_t k = keep[order[i]];
        set->x[i] = raw->x[k];
        set->y[i] = raw->y[k];
        set->z[i] = raw->z[k];
        set->track[i] = track_of[order[i]];
    }
    set->tracks = (int32_t)number_of.size();
}

[[noreturn]] static void refuse_empty(const struct points_request *req, const struct point_set *s)
{
    G_fatal_error(_("Points file <%s> (%s=) holds no usable point: of %lld records, %lld have "
                    "no finite position or height, %lld are flagged by their quality, %lld "
                    "could not be moved into the grid's coordinate system."),
                  req->path, req->option, (long long)s->records, (long long)s->no_height,
                  (long long)s->flagged, (long long)s->not_moved);
}

void read_points(const struct points_request *req, const char *grid_wkt, struct point_set *set)
{
    // The zeroed structs are what raw_points_put and the counters start from: NULL arrays, no
    // room, nothing counted.
    memset(set, 0, sizeof *set);
    struct raw_points raw;
    memset(&raw, 0, sizeof raw);
    if (points_file_is_hdf5(req->path))
        read_atl06_points(req, &raw);
    else
        read_table_points(req, &raw);
    set->records = raw.records;
    set->flagged = raw.flagged;
    set->no_height = raw.no_height;
    snprintf(set->format, sizeof set->format, "%s", raw.format);
    // The move comes before the grouping, which drops the points it marked NaN and measures the
    // gaps in the grid's units.
    move_points(req, &raw, grid_wkt, set);
    keep_by_track(&raw, set);
    raw_points_free(&raw);
    // Tested only now because the message needs the counts of the reader and of the move.
    if (set->count == 0)
        refuse_empty(req, set);
    G_verbose_message(_("Points <%s>: %lld kept on %d tracks."), req->path,
                      (long long)set->count, (int)set->tracks);
}

void free_points(struct point_set *set)
{
    G_free(set->x);
    G_free(set->y);
    G_free(set->z);
    G_free(set->track);
    set->x = set->y = set->z = NULL;
    set->track = NULL;
    set->count = 0;
}
