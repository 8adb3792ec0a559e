/* Memory of a run: whole-grid arrays, and the check that a run fits in what
 * the process can still take before it reads any map. */
#ifndef HOSTGIS_HG_MEMORY_H
#define HOSTGIS_HG_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "gis.h"

/* The most bytes an element of a whole-grid array takes: what a work file
 * holds at most per cell, which the memory check weighs against a limit
 * on the size of files. */
#define HG_WIDEST_CELL_BYTES 16

/* A whole-grid array of cells elements of size bytes each (at most
 * HG_WIDEST_CELL_BYTES), freed with G_free; a size that overflows is a
 * fatal error, as an allocation that fails is. */
void *hg_malloc_cells_at(const char *file, int line, int64_t cells, size_t size);
#define hg_malloc_cells(cells, size) hg_malloc_cells_at(__FILE__, __LINE__, (cells), (size))

/* Gives back what lies beyond the first cells elements of size bytes of
 * an array from hg_malloc_cells (an array sized for the most it may hold,
 * once it is known how much it holds); returns the array, which may have
 * moved. In a run whose arrays go to work files, the memory given back is
 * free for the arrays allocated after. */
void *hg_shrink_cells(void *p, int64_t cells, size_t size);

/* In a run whose arrays are in work files, keeps the pages of them that
 * the process holds within the budget; nothing otherwise. Passes over
 * whole-grid arrays call it every few hundred kilobytes they go through
 * (once a row, say): it reads the clock, and looks at the pages held at
 * most every tenth of a millisecond per thread. */
void hg_work_check(void);

/* Values of a pass over an array between two calls of hg_work_check, for
 * passes that go value by value: they go piece by piece, a kernel for each
 * piece, and check between pieces. */
#define HG_WORK_PACE 65536

/* The pieces of such a pass over n values. */
static inline int64_t hg_work_pieces(int64_t n)
{
    return (n + HG_WORK_PACE - 1) / HG_WORK_PACE;
}

/* The end of the piece that starts at value first of a pass up to end. */
static inline int64_t hg_work_piece_end(int64_t first, int64_t end)
{
    return end - first < HG_WORK_PACE ? end : first + HG_WORK_PACE;
}

/* piece(first, last) for each piece of values [begin, end), checking
 * between them. */
template <typename Piece>
void hg_work_by_pieces(int64_t begin, int64_t end, Piece piece)
{
    for (int64_t first = begin; first < end; first += HG_WORK_PACE) {
        hg_work_check();
        piece(first, hg_work_piece_end(first, end));
    }
}

/* Where the memory check sends the run's arrays. */
enum hg_memory_path { HG_PATH_MEMORY, HG_PATH_FILES, HG_PATH_REFUSED };

/* The limit that gives a run its room: the least of them binds. */
enum hg_room_limit {
    HG_LIMIT_NONE,          /* nothing bounds the process */
    HG_LIMIT_MEMAVAILABLE,  /* MemAvailable of /proc/meminfo */
    HG_LIMIT_CGROUP,        /* the limit of a memory cgroup of the process */
    HG_LIMIT_ADDRESS_SPACE, /* the address-space limit, ulimit -v */
    HG_LIMIT_OPTION         /* the option memory= */
};

/* The decision of the memory check, made once: --plan prints it, the run
 * goes by it and its record says it. Bytes; -1 for a figure not known
 * (room, capacity and budget where nothing bounds the process). */
struct hg_memory_plan {
    int64_t need;       /* program + host: all of the run in memory */
    int64_t program;    /* the run's own arrays */
    int64_t host;       /* what the host holds to read and write maps, the
                         * threads' share included */
    int64_t room;       /* what the process can take now */
    enum hg_room_limit binding; /* the limit that gives room */
    const char *cgroup;         /* the directory of the cgroup whose limit
                                 * binds, else "" */
    int64_t thread_reserve;     /* under ulimit -v: the address space kept
                                 * for the threads not running yet */
    const struct Option *memory; /* the option memory= of the run, NULL
                                  * where the program has none */
    int64_t capacity;   /* the most the process could ever take here */
    int64_t budget;     /* room - host: what the arrays may hold in memory */
    int64_t least;      /* the least room with which the run goes at all */
    int64_t file_limit; /* the largest file the process may write (ulimit
                         * -f), -1 without a limit */
    enum hg_memory_path path;
    const char *verdict;   /* one line for the user */
    const char *refusal;   /* the error that ends a refused run, else "" */
};

/* The decision of the memory check, NULL before it. */
const struct hg_memory_plan *hg_memory_decision(void);

/* The binding limit of the plan in words, for the user and the record. */
std::string hg_room_limit_text(const struct hg_memory_plan *p);

/* Decides where the run's arrays live, before any map is read: the bytes
 * the program holds at its peak (its own figure, for the maps, flags and
 * options of the run) stay in memory when they fit in its budget: the
 * memory the process can still take (the least of MemAvailable, the room
 * under the limits of its memory cgroups, where reclaimable file cache
 * counts as free, and under an address-space limit), less what the host
 * holds to read maps (the largest one checked by hg_check_height_map or
 * hg_check_mask_map), to write up to maps_at_once maps at a time in the
 * region and for the run's threads (more with their number), and at most
 * the megabytes of memory, the program's option memory= (STD_OPT_MEMORY;
 * NULL for a program without one, an option not given counts for none). Otherwise the maps' heights go to work files, and the
 * other whole-grid arrays from hg_malloc_cells stay in memory while the
 * budget holds them and go to work files beyond; the run holds at most the
 * budget of them all. Ends
 * the run with a fatal error, giving the figures and what to do, when
 * even that cannot go: a budget below a few rows of every array, no room
 * for the work files in TMPDIR, an address-space limit below the whole
 * need, a TMPDIR that is not a directory where files can be made, or a
 * limit on the size of files (ulimit -f) below the largest file the run
 * writes. Under the global flag --plan it prints the figures as key=value
 * lines instead, with the verdict, and ends the process: status 0 when
 * the run would go, the run's fatal error otherwise. Call it before any
 * map is opened for its cells, once the inputs are checked. */
void hg_require_memory(int64_t program_bytes, int maps_at_once, const struct Option *memory);

#endif
