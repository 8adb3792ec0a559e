/* Threads of a run: how many it takes, no more than the process can start;
 * what their stacks and the allocator's arenas reserve of the address
 * space; threads started beside the main one. */
#include "hg_threads.h"

#include <ctype.h>
#include <malloc.h>
#include <omp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "gis.h"
#include "internal.h"

/* The address space glibc reserves for each allocator arena beside the
 * main one (its largest heap on 64-bit systems). */
#define ARENA_RESERVE_BYTES ((int64_t)64 << 20)

/* Resident memory that grows with the thread count, with a margin over
 * the growth measured with memory=64 on a 3000 x 3000 pair from 2 to 256
 * threads (up to 180 MiB more at 256 than at 2): each thread holds the
 * pages of its stack it touched and its buffers (GDAL's jobs of decoding
 * and encoding blocks among them), each allocator arena what it keeps of
 * the blocks freed in it, and each thread that runs at once the pages of
 * work files it maps between two looks at the pages held. */
#define THREAD_HELD_BYTES ((int64_t)256 << 10)
#define ARENA_HELD_BYTES ((int64_t)1 << 20)
#define RUNNING_HELD_BYTES ((int64_t)4 << 20)

/* Stack of the threads that try how many can start: what limits them is
 * their number, not their size. */
#define PROBE_STACK_BYTES ((size_t)64 << 10)

static long run_threads = 1;
static long arena_limit; /* 0: the allocator's own, 8 a processor */

/* ---- how many threads ---- */

/* A run of threads threads holds at most this many beside its main one:
 * the OpenMP team of the main thread (threads - 1), a thread beside it with
 * a team of its own (threads) and GDAL's workers (threads). */
static long threads_beside_main(long threads) { return 3 * threads - 1; }

static void *wait_at_gate(void *gate)
{
    ((std::mutex *)gate)->lock();
    ((std::mutex *)gate)->unlock();
    return NULL;
}

/* How many of wanted threads the process can have at once, all started
 * and held until the last one has started; err tells why the next one did
 * not start. */
static long startable_threads(long wanted, int *err)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PROBE_STACK_BYTES);
    std::mutex gate;
    gate.lock();
    std::vector<pthread_t> started;
    *err = 0;
    while ((long)started.size() < wanted) {
        pthread_t t;
        *err = pthread_create(&t, &attr, wait_at_gate, &gate);
        if (*err != 0)
            break;
        started.push_back(t);
    }
    gate.unlock();
    for (pthread_t t : started)
        pthread_join(t, NULL);
    pthread_attr_destroy(&attr);
    return (long)started.size();
}

/* A run whose threads could not all start would end in the middle (the
 * OpenMP runtime exits, GDAL waits for workers that never came): it takes
 * as many threads as can start, and says so. */
static long threads_that_start(long threads)
{
    int err = 0;
    const long wanted = threads_beside_main(threads);
    const long started = startable_threads(wanted, &err);
    if (started >= wanted)
        return threads;
    const long fewer = (started + 1) / 3 > 1 ? (started + 1) / 3 : 1;
    if (fewer < threads)
        G_warning(_("Running on %ld of the %ld threads asked for: this process can start no "
                    "more than %ld threads beside its main one (%s)"),
                  fewer, threads, started, strerror(err));
    return fewer;
}

int G_set_omp_num_threads(const struct Option *opt)
{
    int procs = omp_get_num_procs();
    long want = (opt && opt->answer) ? strtol(opt->answer, NULL, 10) : 0;
    long threads;
    if (want > 0)
        threads = want;
    else
        threads = procs + want; /* 0: all, -n: all but n */
    if (threads < 1)
        threads = 1;
    /* More threads than this only costs memory and start-up time. */
    if (threads > 1024)
        threads = 1024;
    threads = threads_that_start(threads);
    run_threads = threads;
    omp_set_num_threads((int)threads);
    hostgis_set_gdal_threads((int)threads);
    G_verbose_message(_("Using %ld threads"), threads);
    return (int)threads;
}

/* ---- the address space they reserve ---- */

/* Under an address-space limit (ulimit -v, the virtual-memory limit of a
 * batch system) the 64 MiB that glibc reserves for the arena of each new
 * thread, up to 8 a processor, would crowd out the maps: the threads share
 * one arena beside the main one, unless MALLOC_ARENA_MAX says otherwise. */
void hostgis_limit_allocator_arenas(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return;
    const char *given = getenv("MALLOC_ARENA_MAX");
    if (given && atol(given) > 0)
        arena_limit = atol(given);
    else if (mallopt(M_ARENA_MAX, 2) == 1)
        arena_limit = 2;
}

/* OMP_STACKSIZE (or GOMP_STACKSIZE): a size in KiB, or in the unit of a
 * suffix B, K, M or G; 0 when unset. */
static int64_t openmp_stack_bytes(void)
{
    const char *text = getenv("OMP_STACKSIZE");
    if (!text || !*text)
        text = getenv("GOMP_STACKSIZE");
    if (!text)
        return 0;
    char *end;
    const long long size = strtoll(text, &end, 10);
    while (isspace((unsigned char)*end))
        end++;
    const char unit = (char)toupper((unsigned char)*end);
    const int shift = unit == 'B' ? 0 : unit == 'M' ? 20 : unit == 'G' ? 30 : 10;
    return size > 0 && size < ((long long)1 << 40) ? (int64_t)size << shift : 0;
}

/* What each thread reserves for its stack: the default of new threads
 * (from ulimit -s), or OpenMP's when it asks for more, and a guard page. */
static int64_t thread_stack_bytes(void)
{
    size_t stack = (size_t)8 << 20, guard = 4096;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    const int64_t omp = openmp_stack_bytes();
    return (omp > (int64_t)stack ? omp : (int64_t)stack) + (int64_t)guard;
}

static long running_threads(void)
{
    long threads = 1;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return threads;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %ld", &threads) == 1)
            break;
    fclose(f);
    return threads;
}

/* Arenas the allocator makes beside the main one for the threads of the
 * run: one a thread, up to its limit. */
static long arenas_beside_main(void)
{
    const long arenas = (arena_limit > 0 ? arena_limit : 8L * omp_get_num_procs()) - 1;
    const long threads = threads_beside_main(run_threads);
    return arenas < threads ? arenas : threads;
}

int64_t hostgis_thread_reserve_bytes(void)
{
    const long peak = threads_beside_main(run_threads) + 1;
    const long to_start = peak > running_threads() ? peak - running_threads() : 0;
    return (int64_t)to_start * thread_stack_bytes() +
           (int64_t)arenas_beside_main() * ARENA_RESERVE_BYTES;
}

int64_t hostgis_thread_memory_bytes(void)
{
    const long processors = omp_get_num_procs();
    const long at_once = run_threads < processors ? run_threads : processors;
    return (int64_t)threads_beside_main(run_threads) * THREAD_HELD_BYTES +
           (int64_t)arenas_beside_main() * ARENA_HELD_BYTES + (int64_t)at_once * RUNNING_HELD_BYTES;
}

int hostgis_run_threads(void) { return (int)run_threads; }

/* ---- threads beside the main one ---- */

std::thread hg_start_thread(const std::function<void()> &job)
{
    try {
        return std::thread(job);
    }
    catch (const std::system_error &e) {
        G_warning(_("No thread could be started beside the main one (%s): the run goes on "
                    "without it"),
                  e.what());
        return std::thread();
    }
}
