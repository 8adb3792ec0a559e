/* The room left in memory as the system tells it: MemAvailable of
 * /proc/meminfo and the limit less the working set of every memory cgroup
 * of the process up to its hierarchy's root, of either version of the
 * controller, the least of them kept with where it comes from. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "internal.h"
#include "memory_internal.h"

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

int keep_least(int64_t bytes, int64_t *least)
{
    if (bytes < 0)
        bytes = 0;
    if (*least >= 0 && bytes >= *least)
        return 0;
    *least = bytes;
    return 1;
}

int take_least(int64_t bytes, enum hg_room_limit binding, struct memory_room *m)
{
    if (!keep_least(bytes, &m->room))
        return 0;
    m->binding = binding;
    m->cgroup.clear();
    return 1;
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
            take_least((int64_t)kb * 1024, HG_LIMIT_MEMAVAILABLE, m);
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
            if (take_least(limit - (working > 0 ? working : 0), HG_LIMIT_CGROUP, m))
                m->cgroup = dir;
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
    m->binding = HG_LIMIT_NONE;
    m->cgroup.clear();
    meminfo_room(root, m);
    cgroups_room(root, m);
}
