/* The inputs of a run, each opened once: the checks, the plan and the
 * reading share one dataset, and the record takes the header kept when
 * the reading closed it. A file replaced since (a new map written under
 * the name, a test that rewrites it) is opened afresh. */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gdal.h>

#include "internal.h"
#include "raster.h"

struct opened_input {
    std::string name, path;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    GDALDatasetH ds; /* NULL once the reading has closed it */
    int holders;     /* slots and header reads that use ds */
    int read;        /* a reading has ended: ds closes with its last holder */
    int has_header;
    struct Cell_head hd;
};

/* Never destroyed, as the table of open maps. */
static std::vector<opened_input> &opened = *new std::vector<opened_input>;

static int same_file(const opened_input &in, const struct stat &st)
{
    return in.dev == st.st_dev && in.ino == st.st_ino && in.size == st.st_size &&
           in.mtime.tv_sec == st.st_mtim.tv_sec && in.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

static void close_input(opened_input &in)
{
    if (in.ds)
        GDALClose(in.ds);
    in.ds = NULL;
    in.holders = 0;
    in.read = 0;
}

/* The entry of NAME at PATH while its file is the one it was opened from;
 * a stale entry is dropped. */
static opened_input *current_input(const char *name, const std::string &path)
{
    struct stat st;
    const int found = stat(path.c_str(), &st) == 0;
    for (size_t i = 0; i < opened.size(); i++) {
        opened_input &in = opened[i];
        if (in.name != name || in.path != path)
            continue;
        if (found && same_file(in, st))
            return &in;
        /* A slot still reading the old file closes its dataset itself. */
        if (in.holders <= 0)
            close_input(in);
        opened.erase(opened.begin() + (long)i);
        return NULL;
    }
    return NULL;
}

static opened_input &new_input(const char *name, const std::string &path)
{
    opened_input in = {};
    in.name = name;
    in.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        in.dev = st.st_dev;
        in.ino = st.st_ino;
        in.size = st.st_size;
        in.mtime = st.st_mtim;
    }
    opened.push_back(in);
    return opened.back();
}

GDALDatasetH hostgis_hold_input(const char *name, const std::string &path)
{
    opened_input *in = current_input(name, path);
    if (!in || !in->ds) {
        /* Opened before the entry exists, so that a refusal leaves none. */
        GDALDatasetH ds = hostgis_open_dataset(name, path);
        if (!in)
            in = &new_input(name, path);
        in->ds = ds;
    }
    in->holders++;
    return in->ds;
}

int hostgis_input_header(const char *name, const std::string &path, struct Cell_head *hd)
{
    const opened_input *in = current_input(name, path);
    if (!in || !in->has_header)
        return 0;
    *hd = in->hd;
    return 1;
}

void hostgis_keep_input_header(const char *name, const std::string &path,
                               const struct Cell_head *hd)
{
    opened_input *in = current_input(name, path);
    if (!in)
        return;
    in->hd = *hd;
    in->has_header = 1;
}

void hostgis_release_input(GDALDatasetH ds, int reading_done)
{
    for (opened_input &in : opened)
        if (in.ds == ds) {
            in.holders--;
            in.read |= reading_done;
            if (in.holders <= 0 && in.read)
                close_input(in);
            return;
        }
    /* Dropped from the table while held: its file was replaced. */
    GDALClose(ds);
}

void hostgis_forget_inputs(void)
{
    for (opened_input &in : opened)
        close_input(in);
    opened.clear();
}
