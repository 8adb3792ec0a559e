/* Whether a run fits in memory, worked out before any cells are read: a run
 * that does not fit would otherwise read for minutes and then be killed by
 * the kernel without a word. */
#include <errno.h>
#include <signal.h>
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
#include "memory_internal.h"

/* What the host holds besides its buffers of maps and what grows with the
 * thread count: the main thread's stack, row buffers, GDAL's own state. */
#define HOST_BASE_BYTES ((int64_t)64 << 20)

/* A coarser copy keeps at least this many cells each way: a slope needs
 * three. */
#define MIN_COARSE_SIDE 3

/* ---- the room left ---- */

static std::string in_units(int64_t bytes);

/* Under an address-space limit (ulimit -v) what is mapped already counts,
 * used or not, and so does what the threads not running yet will reserve
 * (thread_reserve). */
static void address_space_room(struct memory_room *m, int64_t *thread_reserve)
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
    *thread_reserve = hostgis_thread_reserve_bytes();
    take_least((int64_t)lim.rlim_cur - mapped_kb * 1024 - *thread_reserve,
               HG_LIMIT_ADDRESS_SPACE, m);
    keep_least((int64_t)lim.rlim_cur, &m->capacity);
}

/* The memory= option, when the program declares it and the run gives it:
 * the most the run's own arrays may take, beside what the host holds to
 * read and write maps (host bytes). */
static void option_room(int64_t host, const struct Option *memory, struct memory_room *m)
{
    if (!memory || !memory->answer || !memory->answer[0])
        return;
    const long long mb = atoll(memory->answer);
    if (mb <= 0)
        G_fatal_error(_("Option %s=%s: give the megabytes the run may take, a whole number "
                        "above 0"),
                      memory->key, memory->answer);
    take_least(((int64_t)mb << 20) + host, HG_LIMIT_OPTION, m);
    /* Nor will the run ever take more: a batch need not wait for room. */
    keep_least(((int64_t)mb << 20) + host, &m->capacity);
}

std::string hostgis_room_limit_text(enum hg_room_limit binding, const std::string &cgroup,
                                    int64_t thread_reserve, const struct Option *memory)
{
    switch (binding) {
    case HG_LIMIT_MEMAVAILABLE:
        return "MemAvailable in /proc/meminfo";
    case HG_LIMIT_CGROUP:
        return "the limit of memory cgroup " + cgroup;
    case HG_LIMIT_ADDRESS_SPACE:
        return "the address-space limit of the process, ulimit -v, less " +
               in_units(thread_reserve) + " reserved for the stacks and allocator arenas of " +
               std::to_string(hostgis_run_threads()) +
               " threads; fewer threads, option threads, need less";
    case HG_LIMIT_OPTION:
        return std::string("the option ") + memory->key + "=" + memory->answer;
    case HG_LIMIT_NONE:
        break;
    }
    return "";
}

std::string hg_room_limit_text(const struct hg_memory_plan *p)
{
    return hostgis_room_limit_text(p->binding, p->cgroup, p->thread_reserve, p->memory);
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
           (int64_t)maps_at_once * hostgis_write_buffer_bytes(w) + HOST_BASE_BYTES +
           hostgis_thread_memory_bytes();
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

/* The decision, its texts and the room it was made with. */
static struct hg_memory_plan decided;
static int decision_made;
static std::string decided_cgroup, decided_verdict, decided_refusal;

const struct hg_memory_plan *hg_memory_decision(void) { return decision_made ? &decided : NULL; }

static void refuse_plan(struct hg_memory_plan *p, const std::string &why,
                        const std::string &error)
{
    p->path = HG_PATH_REFUSED;
    decided_verdict = _("refused: ") + why;
    decided_refusal = error;
}

static std::string refusal_for_memory(const struct Cell_head *w, int maps_at_once,
                                      const struct hg_memory_plan *p)
{
    const std::string advice =
        p->binding == HG_LIMIT_OPTION
            ? std::string(_("Give the run more with the option memory=. ")) +
                  hostgis_memory_advice(w, p->program, maps_at_once, p->room)
            : hostgis_memory_advice(w, p->program, maps_at_once, p->room);
    char text[4096];
    snprintf(text, sizeof text,
             _("This run needs about %s of memory (%s for its %d x %d cells, %s to read and "
               "write maps), but only %s is available (%s); with its arrays in work files it "
               "would still need %s. %s"),
             in_units(p->need).c_str(), in_units(p->program).c_str(), w->rows, w->cols,
             in_units(p->host).c_str(), in_units(p->room).c_str(), hg_room_limit_text(p).c_str(),
             in_units(p->least).c_str(), advice.c_str());
    return text;
}

/* A run in work files still needs its least room, and under an
 * address-space limit its whole need: the address space counts every
 * mapping, work files too. */
static void check_room_for_work_files(const struct Cell_head *w, int maps_at_once,
                                      struct hg_memory_plan *p)
{
    if (p->binding == HG_LIMIT_ADDRESS_SPACE)
        refuse_plan(p,
                    std::string(_("the run needs ")) + in_units(p->need) +
                        _(" of address space, work files included; ") + in_units(p->room) +
                        _(" is left under ulimit -v"),
                    refusal_for_memory(w, maps_at_once, p));
    else if (p->room < p->least)
        refuse_plan(p,
                    std::string(_("the room of ")) + in_units(p->room) + " (" +
                        hg_room_limit_text(p) + _(") is below the least of ") +
                        in_units(p->least) + _(" with which the run goes"),
                    refusal_for_memory(w, maps_at_once, p));
}

/* The work files take the program's arrays whole: the directory must take
 * files and hold them all before a cell is read. */
static void check_work_dir(const struct Cell_head *w, struct hg_memory_plan *p)
{
    const std::string dir = hostgis_work_dir();
    char text[4096];
    const std::string problem = hostgis_work_dir_problem(dir);
    if (!problem.empty()) {
        snprintf(text, sizeof text,
                 _("The run holds its arrays in work files in <%s> (TMPDIR), which cannot be "
                   "used: %s. Point TMPDIR at a writable directory on disk."),
                 dir.c_str(), problem.c_str());
        refuse_plan(p, std::string(_("TMPDIR <")) + dir + _("> cannot take work files: ") + problem,
                    text);
        return;
    }
    const int64_t free_bytes = hostgis_work_dir_free(dir);
    if (free_bytes < 0 || free_bytes >= p->program)
        return;
    snprintf(text, sizeof text,
             _("This run needs about %s of work files in <%s> (TMPDIR) for its %d x %d cells, "
               "but only %s is free there. Free space there, or point TMPDIR at a disk with "
               "more room. %s"),
             in_units(p->program).c_str(), dir.c_str(), w->rows, w->cols,
             in_units(free_bytes).c_str(),
             hostgis_memory_advice(w, p->program, 0, free_bytes).c_str());
    refuse_plan(p,
                std::string(_("the work files need ")) + in_units(p->program) + _(", TMPDIR <") +
                    dir + _("> has ") + in_units(free_bytes) + _(" free"),
                text);
}

/* The limit on the size of a file the process writes (ulimit -f); -1 for
 * none. */
static int64_t file_size_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return -1;
    return (int64_t)lim.rlim_cur;
}

/* The largest file the run writes: a map of the region before compression
 * (4 bytes a cell), and in work files its widest array. */
static int64_t largest_file(const struct Cell_head *w, const struct hg_memory_plan *p)
{
    const int64_t cells = (int64_t)w->rows * w->cols;
    const int64_t map = cells * 4;
    const int64_t work = cells * HG_WIDEST_CELL_BYTES;
    return p->path == HG_PATH_FILES && work > map ? work : map;
}

static void check_file_limit(const struct Cell_head *w, struct hg_memory_plan *p)
{
    const int64_t largest = largest_file(w, p);
    if (p->file_limit < 0 || largest <= p->file_limit)
        return;
    char text[1024];
    snprintf(text, sizeof text,
             _("This run writes files of up to %s (%s for its %d x %d cells), but the process "
               "may write files of at most %s (ulimit -f). Raise the limit (ulimit -f "
               "unlimited), or crop the maps to the area of interest."),
             in_units(largest).c_str(),
             p->path == HG_PATH_FILES ? _("its work files") : _("its maps before compression"),
             w->rows, w->cols, in_units(p->file_limit).c_str());
    refuse_plan(p,
                std::string(_("the run writes files of up to ")) + in_units(largest) +
                    _(", ulimit -f allows ") + in_units(p->file_limit),
                text);
}

static void decide(const struct Cell_head *w, int64_t program_bytes, int maps_at_once,
                   const struct Option *memory, struct hg_memory_plan *p)
{
    struct memory_room m;
    p->program = program_bytes;
    p->host = host_bytes(w, maps_at_once);
    p->need = p->program + p->host;
    p->thread_reserve = 0;
    p->memory = memory;
    hostgis_memory_room("", &m);
    address_space_room(&m, &p->thread_reserve);
    option_room(p->host, memory, &m);
    decided_cgroup = m.cgroup;
    decided_verdict.clear();
    decided_refusal.clear();
    p->room = m.room;
    p->binding = m.binding;
    p->cgroup = decided_cgroup.c_str();
    p->capacity = m.capacity;
    p->budget = m.room >= 0 ? m.room - p->host : -1;
    p->least = least_budget(w, program_bytes) + p->host;
    p->file_limit = file_size_limit();
    p->path = m.room < 0 || p->need <= m.room ? HG_PATH_MEMORY : HG_PATH_FILES;
    if (p->path == HG_PATH_FILES)
        check_room_for_work_files(w, maps_at_once, p);
    if (p->path == HG_PATH_FILES)
        check_work_dir(w, p);
    if (p->path != HG_PATH_REFUSED)
        check_file_limit(w, p);
    if (p->path == HG_PATH_MEMORY)
        decided_verdict = _("in memory");
    else if (p->path == HG_PATH_FILES)
        decided_verdict = _("in work files");
    p->verdict = decided_verdict.c_str();
    p->refusal = decided_refusal.c_str();
}

static const char *path_name(enum hg_memory_path path)
{
    return path == HG_PATH_MEMORY ? "memory" : path == HG_PATH_FILES ? "files" : "refused";
}

/* The figures of the decision as key=value lines on standard output, for
 * a batch that decides where and when the run fits: besides the need of
 * the run in memory and the room, the budget of its arrays, whether they
 * stay in memory, go to work files or the run is refused, the least room
 * that runs, and the verdict in words. */
static void print_plan(const struct hg_memory_plan *p)
{
    printf("need=%" PRId64 "\nprogram=%" PRId64 "\nhost=%" PRId64 "\n", p->need, p->program,
           p->host);
    if (p->room >= 0)
        printf("room=%" PRId64 "\nroom_from=%s\nbudget=%" PRId64 "\n", p->room,
               hg_room_limit_text(p).c_str(), p->budget);
    if (p->capacity >= 0)
        printf("capacity=%" PRId64 "\n", p->capacity);
    printf("path=%s\nleast=%" PRId64 "\n", path_name(p->path), p->least);
    if (p->room >= 0 && p->need > p->room)
        printf("work_dir=%s\n", hostgis_work_dir().c_str());
    if (p->file_limit >= 0)
        printf("file_limit=%" PRId64 "\n", p->file_limit);
    printf("verdict=%s\n", p->verdict);
    fflush(stdout);
}

void hostgis_refuse_map_in_plan(const char *name)
{
    if (hostgis_plan_only())
        G_fatal_error(_("--plan: the run opens raster map <%s> before its memory check"), name);
}

/* Under a limit on the size of files a write past it fails with an error
 * the run reports, instead of ending the process with SIGXFSZ. */
static void let_writes_past_the_file_limit_fail(const struct hg_memory_plan *p)
{
    if (p->file_limit >= 0)
        signal(SIGXFSZ, SIG_IGN);
}

void hg_require_memory(int64_t program_bytes, int maps_at_once, const struct Option *memory)
{
    const struct Cell_head *w = hostgis_current_window();
    decide(w, program_bytes, maps_at_once, memory, &decided);
    decision_made = 1;
    if (hostgis_plan_only())
        print_plan(&decided);
    if (decided.path == HG_PATH_REFUSED)
        G_fatal_error("%s", decided.refusal);
    if (hostgis_plan_only())
        hostgis_exit(EXIT_SUCCESS);
    let_writes_past_the_file_limit_fail(&decided);
    if (decided.path == HG_PATH_MEMORY)
        return;
    G_message(_("The run's arrays (%s) go to work files in <%s>, of which it holds at most %s in "
                "memory at once (%s)."),
              in_units(program_bytes).c_str(), hostgis_work_dir().c_str(),
              in_units(decided.budget).c_str(), hg_room_limit_text(&decided).c_str());
    hostgis_begin_bounded(decided.budget);
}
