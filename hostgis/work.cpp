/* Work files: the whole-grid arrays of a run larger than the memory it may
 * take. Each array is a shared mapping of an unnamed file of its own in the
 * directory of temporary files; the file has no name from the start, so it
 * is gone once the array is freed or the process ends, however it ends.
 *
 * The arrays are the same arrays as in memory, read and written by the
 * same code: only where their cells live changes, never a result. Every
 * pass over them runs in row order, so what a pass needs at once is a few
 * rows of each. The pages of them that the process holds are kept low: when
 * they pass half of the run's budget (at most HELD_MOST_BYTES), they are
 * all dropped from the process. Dropping a page of a shared file mapping
 * loses nothing: the page stays in the file (and in the page cache while
 * memory lasts), and the next access maps it again. The passes look at the
 * pages held as they go (hg_work_check), and a watcher thread catches the
 * rest.
 *
 * Not every array goes to a file. The maps' heights are read whole by a
 * few passes, the warp and the writing; the run's other arrays (the stable
 * cells' predictors, the residuals, the normals) by every sweep of every
 * fit. So the heights go to files first, and the other arrays stay in
 * memory while, beside the work pages the process may hold, they fit in
 * the budget: a file larger than the page cache is read back from disk at
 * every sweep, an array in memory never is. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "gis.h"
#include "hg_memory.h"
#include "internal.h"

/* Arrays smaller than this stay in memory: they are the run's fixed part. */
#define WORK_MIN_BYTES ((size_t)1 << 20)
/* Work arrays a run holds at once; the programs hold a dozen at most. */
#define WORK_SLOTS 256
/* How often the watcher looks at the pages held. */
#define WATCH_NANOSECONDS 2000000L
#define CHECK_NANOSECONDS 100000L
/* Holding more pages than this gains nothing: while the files fit in the
 * page cache a page dropped is mapped again from it at little cost, and
 * once they outgrow it the kernel must take back every page the process
 * holds before it can reuse the memory (docs/internals.md, "Work files",
 * gives the measure). */
#define HELD_MOST_BYTES ((int64_t)1 << 30)
#define TMPFS_MAGIC_NUMBER 0x01021994
/* Zeros written at a time where blocks are taken by writing. */
#define ZERO_CHUNK_BYTES ((size_t)1 << 20)

struct work_array {
    void *addr;
    size_t bytes;
    int in_memory;
};

static pthread_mutex_t work_lock = PTHREAD_MUTEX_INITIALIZER;
static struct work_array work_arrays[WORK_SLOTS];
static volatile int bounded_run;
static int64_t held_most;
/* Bytes of work arrays kept in memory, and the most they may take. */
static int64_t memory_used;
static int64_t memory_most;

int hostgis_bounded(void) { return bounded_run; }

int64_t hostgis_work_held_most(void) { return held_most; }

std::string hostgis_work_dir(void)
{
    const char *dir = getenv("TMPDIR");
    return dir && dir[0] ? dir : "/tmp";
}

int64_t hostgis_work_dir_free(const std::string &dir)
{
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0)
        return -1;
    return (int64_t)fs.f_bavail * (int64_t)fs.f_frsize;
}

static int open_unnamed_file(const std::string &dir);

std::string hostgis_work_dir_problem(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return _("it is not a directory");
    const int fd = open_unnamed_file(dir);
    if (fd < 0)
        return strerror(errno);
    close(fd);
    return "";
}

/* ---- the watcher ---- */

/* Pages of files the process holds mapped, from /proc/self/statm; -1 when
 * it cannot be read. */
static int64_t file_pages_held(void)
{
    char text[256];
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long long size, resident, shared;
    if (sscanf(text, "%lld %lld %lld", &size, &resident, &shared) != 3)
        return -1;
    return shared;
}

static void drop_work_pages(void)
{
    pthread_mutex_lock(&work_lock);
    for (const struct work_array &a : work_arrays)
        if (a.addr && !a.in_memory)
            madvise(a.addr, a.bytes, MADV_DONTNEED);
    pthread_mutex_unlock(&work_lock);
}

/* Pages held by other mapped files (libraries): what is held before the
 * first work array is made, or less right after a drop. A reading after a
 * drop also counts the work pages that other threads (GDAL's among them)
 * mapped while it ran, over a hundred megabytes at times: taken as theirs, the
 * work pages could grow past their limit by as much. */
static std::atomic<int64_t> other_pages;
static int64_t page_limit;

/* Drops the work pages when the process holds more than their limit; one
 * thread at a time drops, and the others that find the limit passed wait
 * for the drop to end: mapping on meanwhile, each would take its pages
 * past the limit (on 15 threads, over a hundred megabytes on a 3000 x 3000
 * pair with memory=64). */
static void keep_within_budget(void)
{
    static std::atomic_flag dropping = ATOMIC_FLAG_INIT;
    const int64_t held = file_pages_held();
    if (held < 0 || held - other_pages.load(std::memory_order_relaxed) <= page_limit)
        return;
    if (dropping.test_and_set(std::memory_order_acquire)) {
        while (dropping.test_and_set(std::memory_order_acquire))
            sched_yield();
        dropping.clear(std::memory_order_release);
        return;
    }
    drop_work_pages();
    const int64_t after = file_pages_held();
    if (after >= 0 && after < other_pages.load(std::memory_order_relaxed))
        other_pages.store(after, std::memory_order_relaxed);
    dropping.clear(std::memory_order_release);
}

/* The watcher catches what passes that make no checks let grow. */
static void *watch_work_pages(void *)
{
    const struct timespec pause = {0, WATCH_NANOSECONDS};
    for (;;) {
        nanosleep(&pause, NULL);
        keep_within_budget();
    }
    return NULL;
}

/* A pass can map pages faster than any watcher looks (a random sample of
 * an array maps most of it), so the passes over work arrays check too:
 * each thread at most every CHECK_NANOSECONDS, which costs a clock read
 * between checks. */
void hg_work_check(void)
{
    if (!bounded_run)
        return;
    static thread_local int64_t last;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t t = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    if (t - last < CHECK_NANOSECONDS)
        return;
    last = t;
    keep_within_budget();
}

/* A work directory in memory (tmpfs) spares none: its pages can only go to
 * swap. */
static void warn_if_in_memory(const std::string &dir)
{
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) == 0 && (unsigned long)fs.f_type == TMPFS_MAGIC_NUMBER)
        G_warning(_("The work files go to <%s>, a file system held in memory (tmpfs): they "
                    "spare no memory there. Point TMPDIR at a directory on disk."),
                  dir.c_str());
}

void hostgis_begin_bounded(int64_t budget)
{
    warn_if_in_memory(hostgis_work_dir());
    held_most = budget / 2 < HELD_MOST_BYTES ? budget / 2 : HELD_MOST_BYTES;
    memory_most = budget - held_most;
    page_limit = held_most / sysconf(_SC_PAGESIZE);
    other_pages.store(file_pages_held(), std::memory_order_relaxed);
    bounded_run = 1;
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, watch_work_pages, NULL) != 0)
        G_fatal_error(_("Unable to start the thread that keeps the work files within memory="));
    pthread_detach(watcher);
}

/* ---- the arrays ---- */

/* A file with no name in dir; where the file system cannot make one, a
 * named file removed at once. */
static int open_unnamed_file(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string path = dir + "/elevwork-XXXXXX";
    const int named = mkostemp(&path[0], O_CLOEXEC);
    if (named >= 0)
        unlink(path.c_str());
    return named;
}

/* Where the file system cannot reserve blocks (ext3, some network file
 * systems), they are taken by writing zeros over the whole file and
 * flushing them to the disk; 0, else the error. */
static int write_zeros(int fd, size_t bytes)
{
    static const char zeros[ZERO_CHUNK_BYTES] = {0};
    for (size_t done = 0; done < bytes;) {
        const size_t n = bytes - done < sizeof zeros ? bytes - done : sizeof zeros;
        const ssize_t written = pwrite(fd, zeros, n, (off_t)done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : ENOSPC;
        done += (size_t)written;
    }
    return fsync(fd) == 0 ? 0 : errno;
}

/* The blocks of the file are taken now, so that a disk that fills later
 * cannot fail a write into the mapping (which would end the process with a
 * bus error). */
static void reserve_file(int fd, size_t bytes, const std::string &dir)
{
    int err = fallocate(fd, 0, 0, (off_t)bytes) == 0 ? 0 : errno;
    if (err == EOPNOTSUPP)
        err = write_zeros(fd, bytes);
    if (err == 0)
        return;
    close(fd);
    G_fatal_error(_("Unable to make a work file of %zu bytes in <%s> (%s): free space there, or "
                    "point TMPDIR at a directory with more room"),
                  bytes, dir.c_str(), strerror(err));
}

static void keep_array(void *addr, size_t bytes, int in_memory)
{
    pthread_mutex_lock(&work_lock);
    for (struct work_array &a : work_arrays)
        if (!a.addr) {
            a.addr = addr;
            a.bytes = bytes;
            a.in_memory = in_memory;
            pthread_mutex_unlock(&work_lock);
            return;
        }
    pthread_mutex_unlock(&work_lock);
    G_fatal_error(_("Internal error: more than %d work arrays at once"), WORK_SLOTS);
}

/* An array in memory while the budget holds it, else NULL. */
static void *memory_array(size_t bytes)
{
    pthread_mutex_lock(&work_lock);
    const int fits = memory_used + (int64_t)bytes <= memory_most;
    memory_used += fits ? (int64_t)bytes : 0;
    pthread_mutex_unlock(&work_lock);
    if (!fits)
        return NULL;
    void *addr = G_malloc(bytes);
    keep_array(addr, bytes, 1);
    return addr;
}

void *hostgis_work_alloc(size_t bytes, int heights)
{
    if (!bounded_run || bytes < WORK_MIN_BYTES)
        return NULL;
    void *kept = heights ? NULL : memory_array(bytes);
    if (kept)
        return kept;
    const std::string dir = hostgis_work_dir();
    const int fd = open_unnamed_file(dir);
    if (fd < 0)
        G_fatal_error(_("Unable to make a work file in <%s> (%s): point TMPDIR at a writable "
                        "directory"),
                      dir.c_str(), strerror(errno));
    reserve_file(fd, bytes, dir);
    void *addr = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int err = errno;
    close(fd);
    if (addr == MAP_FAILED)
        G_fatal_error(_("Unable to map a work file of %zu bytes (%s)"), bytes, strerror(err));
    keep_array(addr, bytes, 0);
    return addr;
}

static void *shrink_work_array(struct work_array *a, size_t bytes)
{
    if (a->in_memory) {
        void *kept = realloc(a->addr, bytes);
        if (!kept)
            return a->addr;
        memory_used -= (int64_t)(a->bytes - bytes);
        a->addr = kept;
    }
    else {
        /* The file keeps its blocks; the mapping gives back its pages. */
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t mapped = (bytes + page - 1) / page * page;
        if (mapped >= a->bytes)
            return a->addr;
        munmap((char *)a->addr + mapped, a->bytes - mapped);
    }
    a->bytes = bytes;
    return a->addr;
}

void *hostgis_work_shrink(void *p, size_t bytes)
{
    if (!bounded_run || !p)
        return NULL;
    pthread_mutex_lock(&work_lock);
    void *kept = NULL;
    for (struct work_array &a : work_arrays)
        if (a.addr == p) {
            kept = bytes < a.bytes ? shrink_work_array(&a, bytes) : p;
            break;
        }
    pthread_mutex_unlock(&work_lock);
    return kept;
}

int hostgis_work_free(void *p)
{
    if (!bounded_run || !p)
        return 0;
    pthread_mutex_lock(&work_lock);
    for (struct work_array &a : work_arrays)
        if (a.addr == p) {
            if (a.in_memory)
                free(a.addr);
            else
                munmap(a.addr, a.bytes);
            memory_used -= a.in_memory ? (int64_t)a.bytes : 0;
            a.addr = NULL;
            pthread_mutex_unlock(&work_lock);
            return 1;
        }
    pthread_mutex_unlock(&work_lock);
    return 0;
}
