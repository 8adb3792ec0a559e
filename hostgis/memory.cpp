/* Whether a run fits in memory, worked out before any cells are read: a run
 * that does not fit would otherwise read for minutes and then be killed by
 * the kernel without a word. */
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <gdal.h>

#include "internal.h"
#include "raster.h"
#include "hg_memory.h"
#include "hg_module.h"

/* What the host holds besides its buffers of maps: thread stacks, GDAL's
 * compression jobs, row buffers. */
#define HOST_BASE_BYTES ((int64_t)64 << 20)

/* A coarser copy keeps at least this many cells each way: a slope needs
 * three. */
#define MIN_COARSE_SIDE 3

/* Limits of cgroup version 1 at or above this mean none. */
#define NO_CGROUP_LIMIT ((int64_t)1 << 60)

/* ---- the room left ---- */

/* The first number of a file; 0 when the file is missing or holds none
 * (the word "max" of an unlimited cgroup, say). */
static int read_number(const std::string &path, int64_t *value)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    const int ok = fscanf(f, "%" SCNd64, value) == 1;
    fclose(f);
    return ok;
}

static int is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The value of key in a memory.stat file of a cgroup; 0 when the file or
 * the key is missing. */
static int64_t stat_value(const std::string &path, const char *key)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[256], name[128];
    long long value;
    int64_t found = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "%127s %lld", name, &value) == 2 && strcmp(name, key) == 0)
            found = value;
    fclose(f);
    return found;
}

/* Keeps the smaller of the figure held and bytes; nonzero when bytes is
 * the one kept. */
static int keep_least(int64_t bytes, int64_t *least)
{
    if (bytes < 0)
        bytes = 0;
    if (*least >= 0 && bytes >= *least)
        return 0;
    *least = bytes;
    return 1;
}

/* Keeps the smaller room and says where it comes from. */
static void take_least(int64_t bytes, const std::string &source, struct memory_room *m)
{
    if (keep_least(bytes, &m->room))
        m->from = source;
}

static void meminfo_room(const std::string &root, struct memory_room *m)
{
    FILE *f = fopen((root + "/proc/meminfo").c_str(), "r");
    if (!f)
        return;
    char line[256];
    long long kb;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "MemAvailable: %lld kB", &kb) == 1)
            take_least((int64_t)kb * 1024, "MemAvailable in /proc/meminfo", m);
        if (sscanf(line, "MemTotal: %lld kB", &kb) == 1)
            keep_least((int64_t)kb * 1024, &m->capacity);
    }
    fclose(f);
}

/* The files of one version of the memory controller: the limit, the usage
 * and the key of memory.stat that holds the file cache not used lately,
 * which the kernel reclaims before it would stop anything: the room under
 * the limit counts it as free, as container runtimes do for their working
 * set. Usage and the key both count the cgroups below. */
struct cgroup_files {
    const char *limit, *usage, *inactive_file;
};

static const struct cgroup_files CGROUP_V2 = {"memory.max", "memory.current", "inactive_file"};
static const struct cgroup_files CGROUP_V1 = {"memory.limit_in_bytes", "memory.usage_in_bytes",
                                              "total_inactive_file"};

/* The cgroup of the process and every cgroup above it, up to the root of
 * the hierarchy mounted at base; a limit anywhere on the way binds. When
 * the path is not found under base (the process sees its own cgroup as
 * the root of the mount), base alone is looked at. */
static void cgroup_room(const std::string &base, const std::string &path,
                        const struct cgroup_files &files, struct memory_room *m)
{
    if (!is_directory(base))
        return;
    std::string dir = is_directory(base + path) ? base + path : base;
    for (;;) {
        int64_t limit, usage;
        if (read_number(dir + "/" + files.limit, &limit) && limit < NO_CGROUP_LIMIT &&
            read_number(dir + "/" + files.usage, &usage)) {
            const int64_t working = usage - stat_value(dir + "/memory.stat", files.inactive_file);
            take_least(limit - (working > 0 ? working : 0), "the limit of memory cgroup " + dir, m);
            keep_least(limit, &m->capacity);
        }
        if (dir.size() <= base.size())
            break;
        dir = dir.substr(0, dir.rfind('/'));
        if (dir.size() < base.size())
            dir = base;
    }
}

/* Lines of /proc/self/cgroup are "ID:CONTROLLERS:PATH": ID 0 with no
 * controller is the unified hierarchy, a list with "memory" the memory
 * controller of version 1. */
static void cgroups_room(const std::string &root, struct memory_room *m)
{
    FILE *f = fopen((root + "/proc/self/cgroup").c_str(), "r");
    if (!f)
        return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : NULL;
        if (!second)
            continue;
        const std::string controllers(first + 1, second);
        std::string path = second + 1;
        if (path == "/")
            path = "";
        if (controllers.empty()) {
            for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                cgroup_room(root + mount, path, CGROUP_V2, m);
        }
        else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            cgroup_room(root + "/sys/fs/cgroup/memory", path, CGROUP_V1, m);
        }
    }
    fclose(f);
}

void hostgis_memory_room(const char *root, struct memory_room *m)
{
    m->room = -1;
    m->capacity = -1;
    m->from.clear();
    meminfo_room(root, m);
    cgroups_room(root, m);
}

static std::string in_units(int64_t bytes);

/* Under an address-space limit (ulimit -v) what is mapped already counts,
 * used or not. */
static void address_space_room(struct memory_room *m)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return;
    int64_t mapped_kb = 0;
    FILE *f = fopen("/proc/self/status", "r");
    if (f) {
        char line[256];
        long long kb;
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "VmSize: %lld kB", &kb) == 1)
                mapped_kb = kb;
        fclose(f);
    }
    /* Thread stacks and allocator arenas reserve address space unused. */
    const int64_t threads = hostgis_thread_reserve_bytes();
    take_least((int64_t)lim.rlim_cur - mapped_kb * 1024 - threads,
               "the address-space limit of the process, ulimit -v, less " + in_units(threads) +
                   " reserved for the stacks and allocator arenas of " +
                   std::to_string(hostgis_run_threads()) +
                   " threads; fewer threads, option threads, need less",
               m);
    keep_least((int64_t)lim.rlim_cur, &m->capacity);
}

/* The memory= option, when the program declares it and the run gives it:
 * the most the run's own arrays may take, beside what the host holds to
 * read and write maps (host bytes). */
static void option_room(int64_t host, struct memory_room *m)
{
    for (const struct Option *o = hg_first_option(); o; o = o->next) {
        if (o->role != STD_OPT_MEMORY || !o->answer || !o->answer[0])
            continue;
        const long long mb = atoll(o->answer);
        if (mb <= 0)
            G_fatal_error(_("Option %s=%s: give the megabytes the run may take, a whole number "
                            "above 0"),
                          o->key, o->answer);
        take_least(((int64_t)mb << 20) + host,
                   std::string("the option ") + o->key + "=" + o->answer, m);
        /* Nor will the run ever take more: a batch need not wait for room. */
        keep_least(((int64_t)mb << 20) + host, &m->capacity);
    }
}

/* ---- the check ---- */

static std::string in_units(int64_t bytes)
{
    char text[64];
    const double b = (double)bytes;
    if (b >= 1024.0 * 1024 * 1024)
        snprintf(text, sizeof text, "%.1f GiB", b / (1024.0 * 1024 * 1024));
    else
        snprintf(text, sizeof text, "%.0f MiB", ceil(b / (1024.0 * 1024)));
    return text;
}

/* Reading maps, the block cache, the buffers of the maps written at one
 * time and the rest of what the host holds. */
static int64_t host_bytes(const struct Cell_head *w, int maps_at_once)
{
    return (int64_t)GDALGetCacheMax64() + hostgis_read_buffer_bytes(w) +
           (int64_t)maps_at_once * hostgis_write_buffer_bytes(w) + HOST_BASE_BYTES;
}

int hostgis_coarsening_factor(const struct Cell_head *w, int64_t program_bytes,
                              int maps_at_once, int64_t room)
{
    const int shorter = w->rows < w->cols ? w->rows : w->cols;
    const double cells = (double)w->rows * (double)w->cols;
    for (int f = 2; f <= shorter / MIN_COARSE_SIDE; f++) {
        struct Cell_head coarse = *w;
        coarse.rows = (w->rows + f - 1) / f;
        coarse.cols = (w->cols + f - 1) / f;
        const double program = (double)program_bytes * ((double)coarse.rows * coarse.cols) / cells;
        if ((program + (double)host_bytes(&coarse, maps_at_once)) * 1.1 <= (double)room)
            return f;
    }
    return 0;
}

std::string hostgis_memory_advice(const struct Cell_head *w, int64_t program_bytes,
                                  int maps_at_once, int64_t room)
{
    const int f = hostgis_coarsening_factor(w, program_bytes, maps_at_once, room);
    char text[1024];
    if (f == 0)
        snprintf(text, sizeof text, "%s",
                 _("A copy of the maps with coarser cells would not fit either. Crop the maps to "
                   "the area of interest (gdal_translate -projwin ULX ULY LRX LRY in.tif "
                   "out.tif), or run where more memory is available."));
    else
        snprintf(text, sizeof text,
                 _("Crop the maps to the area of interest (gdal_translate -projwin ULX ULY LRX "
                   "LRY in.tif out.tif), or estimate on a coarser copy of them (gdal_translate "
                   "-tr %.12g %.12g -r average in.tif out.tif for heights, -r mode for masks: "
                   "%d times fewer cells)."),
                 w->ew_res * f, w->ns_res * f, f * f);
    return text;
}

/* ---- the run in work files ---- */

/* Rows of every array that a run in work files holds at once at least:
 * the rows that the threads work on and those around them. */
#define MIN_BUDGET_ROWS 32
#define MIN_BUDGET_BYTES ((int64_t)16 << 20)

/* The least budget with which a run of program_bytes in w can go through
 * its arrays in work files. */
static int64_t least_budget(const struct Cell_head *w, int64_t program_bytes)
{
    const int64_t rows = w->rows > 0 ? w->rows : 1;
    const int64_t band = program_bytes / rows * MIN_BUDGET_ROWS;
    return band > MIN_BUDGET_BYTES ? band : MIN_BUDGET_BYTES;
}

/* The address-space limit counts every mapping, work files too. */
static int address_space_binds(const struct memory_room *m)
{
    return m->from.rfind("the address-space limit", 0) == 0;
}

/* The figures of the check as key=value lines on standard output, for a
 * batch that decides where and when the run fits: besides the need of the
 * run in memory and the room, the budget of its arrays, whether they stay
 * in memory or go to work files, and the least budget that runs. */
static void print_plan(int64_t program_bytes, int64_t host, const struct memory_room *m,
                       int64_t least)
{
    printf("need=%" PRId64 "\nprogram=%" PRId64 "\nhost=%" PRId64 "\n", program_bytes + host,
           program_bytes, host);
    if (m->room >= 0)
        printf("room=%" PRId64 "\nroom_from=%s\nbudget=%" PRId64 "\n", m->room, m->from.c_str(),
               m->room - host);
    if (m->capacity >= 0)
        printf("capacity=%" PRId64 "\n", m->capacity);
    const int in_memory = m->room < 0 || program_bytes + host <= m->room;
    printf("path=%s\nleast=%" PRId64 "\n", in_memory ? "memory" : "files", least + host);
    if (!in_memory)
        printf("work_dir=%s\n", hostgis_work_dir().c_str());
    fflush(stdout);
}

void hostgis_refuse_map_in_plan(const char *name)
{
    if (hostgis_plan_only())
        G_fatal_error(_("--plan: the run opens raster map <%s> before its memory check"), name);
}

static void refuse_run(const struct Cell_head *w, int64_t program_bytes, int maps_at_once,
                       int64_t host, const struct memory_room *m)
{
    const std::string advice =
        m->from.rfind("the option ", 0) == 0
            ? std::string(_("Give the run more with the option memory=. ")) +
                  hostgis_memory_advice(w, program_bytes, maps_at_once, m->room)
            : hostgis_memory_advice(w, program_bytes, maps_at_once, m->room);
    G_fatal_error(_("This run needs about %s of memory (%s for its %d x %d cells, %s to read "
                    "and write maps), but only %s is available (%s); with its arrays in work "
                    "files it would still need %s. %s"),
                  in_units(program_bytes + host).c_str(), in_units(program_bytes).c_str(),
                  w->rows, w->cols, in_units(host).c_str(), in_units(m->room).c_str(),
                  m->from.c_str(), in_units(least_budget(w, program_bytes) + host).c_str(),
                  advice.c_str());
}

/* The work files take the program's arrays whole: the directory must hold
 * them before a cell is read. */
static void require_work_room(const struct Cell_head *w, int64_t program_bytes)
{
    const std::string dir = hostgis_work_dir();
    const int64_t free_bytes = hostgis_work_dir_free(dir);
    if (free_bytes < 0)
        G_fatal_error(_("The run holds its arrays in work files in <%s> (TMPDIR), which cannot "
                        "be used: %s. Point TMPDIR at a writable directory on disk."),
                      dir.c_str(), strerror(errno));
    if (free_bytes >= program_bytes)
        return;
    G_fatal_error(_("This run needs about %s of work files in <%s> (TMPDIR) for its %d x %d "
                    "cells, but only %s is free there. Free space there, or point TMPDIR at a "
                    "disk with more room. %s"),
                  in_units(program_bytes).c_str(), dir.c_str(), w->rows, w->cols,
                  in_units(free_bytes).c_str(),
                  hostgis_memory_advice(w, program_bytes, 0, free_bytes).c_str());
}

void hg_require_memory(int64_t program_bytes, int maps_at_once)
{
    const struct Cell_head *w = hostgis_current_window();
    const int64_t host = host_bytes(w, maps_at_once);
    struct memory_room m;
    hostgis_memory_room("", &m);
    address_space_room(&m);
    option_room(host, &m);
    const int64_t least = least_budget(w, program_bytes);
    if (hostgis_plan_only()) {
        print_plan(program_bytes, host, &m, least);
        hostgis_exit(EXIT_SUCCESS);
    }
    if (m.room < 0 || program_bytes + host <= m.room)
        return;
    if (address_space_binds(&m) || m.room - host < least)
        refuse_run(w, program_bytes, maps_at_once, host, &m);
    require_work_room(w, program_bytes);
    const int64_t budget = m.room - host;
    G_message(_("The run's arrays (%s) go to work files in <%s>, of which it holds at most %s in "
                "memory at once (%s)."),
              in_units(program_bytes).c_str(), hostgis_work_dir().c_str(),
              in_units(budget).c_str(), m.from.c_str());
    hostgis_begin_bounded(budget);
}
