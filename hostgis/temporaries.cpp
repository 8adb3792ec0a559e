/* Temporary files that maps, text files and the region file are written
 * to, text files replaced whole through one, and the account of the outputs
 * a run put in place. */
#include "hg_files.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

/* ---- paths ---- */

std::string hostgis_directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string hostgis_name_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string join_path(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

/* ---- temporary files ---- */

/* Temporary files are ".NAME.tmp-HOST-PID-TAG": hidden, named after the
 * machine and the process that write them, and not guessable, so that
 * nobody can plant a link under the name in advance. The parts are cut to
 * keep the whole a legal file name. */
#define TAG_LENGTH 12

static std::string temp_prefix(const std::string &name)
{
    return "." + name.substr(0, 190) + ".tmp-";
}

/* The name of this machine as temporary files give it: letters, digits,
 * '-', '_' and '.' (anything else becomes '_'), at most 32 of them. */
static std::string host_name(void)
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string host;
    for (const char *c = name; *c && host.size() < 32; c++) {
        const unsigned char u = (unsigned char)*c;
        host += (u < 128 && isalnum(u)) || strchr("-_.", *c) ? *c : '_';
    }
    return host.empty() ? "localhost" : host;
}

static std::string random_tag(void)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[TAG_LENGTH];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
        G_fatal_error(_("No random numbers for a temporary file name: %s"), strerror(errno));
    std::string tag;
    for (unsigned char b : bytes)
        tag += letters[b % (sizeof letters - 1)];
    return tag;
}

/* True when path names, without following a link, the very file open as
 * fd: nobody has put a link or another file in its place. */
static int names_open_file(const std::string &path, int fd)
{
    struct stat named, opened;
    return lstat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

/* "PID-TAG", the end of a temporary file's name after its machine. */
static int is_pid_and_tag(const char *rest)
{
    const char *c = rest;
    while (*c >= '0' && *c <= '9')
        c++;
    if (c == rest || *c++ != '-')
        return 0;
    size_t n = 0;
    while ((unsigned char)c[n] < 128 && isalnum((unsigned char)c[n]))
        n++;
    return n == TAG_LENGTH && c[n] == '\0';
}

/* A writer holds a lock on its temporary file as long as the file lives,
 * so a file whose lock can be taken has no writer any more. It is removed
 * when it is a regular file of this user and still the file found. */
static void remove_if_abandoned(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return;
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    /* Some file systems lock only files open for writing. */
    int fd = open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_open_file(path, fd))
        unlink(path.c_str());
    close(fd);
}

/* Temporary files of the same final name that writers of this machine left
 * (a killed run) are removed by the next writer. Those of other machines
 * are left to runs there: a file system that machines share may not share
 * their locks. */
static void remove_stale_temps(const std::string &dir, const std::string &prefix)
{
    const std::string own = prefix + host_name() + "-";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, own.c_str(), own.size()) == 0 &&
            is_pid_and_tag(e->d_name + own.size()))
            remove_if_abandoned(join_path(dir, e->d_name));
    closedir(d);
}

/* A replaced file keeps its permissions; a new one gets what creating it
 * in place would have given. */
static mode_t mode_for(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

/* The writer's lock, held until the last descriptor of the file closes.
 * Where the file system has no locks nobody can take one, so the file is
 * never taken for abandoned. 0 when a clean-up removed the file between
 * its creation and the lock. */
static int lock_for_life(int fd, const std::string &temp)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR)
        continue;
    return names_open_file(temp, fd);
}

/* Creates the temporary file exclusively (never through a link) and locks
 * it; it is registered before it exists, so that no moment leaves it
 * unregistered. */
static int create_exclusive(const std::string &dir, const std::string &prefix, std::string *temp)
{
    const std::string writer = host_name() + "-" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        *temp = join_path(dir, prefix + writer + random_tag());
        hostgis_register_temp(temp->c_str());
        const int fd = open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        if (fd >= 0 && lock_for_life(fd, *temp))
            return fd;
        const int err = fd >= 0 ? EEXIST : errno;
        if (fd >= 0)
            close(fd);
        hostgis_unregister_temp(temp->c_str());
        errno = err;
        if (err != EEXIST)
            return -1;
    }
    return -1;
}

static void drop_temp(int fd, const std::string &temp)
{
    if (fd >= 0)
        close(fd);
    unlink(temp.c_str());
    hostgis_unregister_temp(temp.c_str());
}

int hostgis_create_temp(const std::string &final_path, std::string *temp)
{
    const std::string dir = hostgis_directory_of(final_path);
    const std::string prefix = temp_prefix(hostgis_name_of(final_path));
    remove_stale_temps(dir, prefix);
    const mode_t mode = mode_for(final_path);
    const int fd = create_exclusive(dir, prefix, temp);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0) {
        const int err = errno;
        drop_temp(fd, *temp);
        errno = err;
        return -1;
    }
    return fd;
}

/* A file system that cannot sync a directory (EINVAL) has nothing to sync. */
static int sync_directory(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const int bad = fsync(fd) != 0 && errno != EINVAL;
    const int err = errno;
    close(fd);
    errno = err;
    return bad ? -1 : 0;
}

int hostgis_commit_temp(int fd, const std::string &temp, const std::string &final_path)
{
    int bad = fsync(fd) != 0;
    if (!bad && !names_open_file(temp, fd)) {
        errno = EEXIST;
        bad = 1;
    }
    if (!bad && rename(temp.c_str(), final_path.c_str()) != 0)
        bad = 1;
    if (bad) {
        const int err = errno;
        drop_temp(fd, temp);
        errno = err;
        return -1;
    }
    /* The file is in place: from now on another writer of the name may
     * put its own in its place (the last rename wins), and nothing under
     * the name is ever removed. */
    hostgis_unregister_temp(temp.c_str());
    close(fd);
    const std::string dir = hostgis_directory_of(final_path);
    if (sync_directory(dir) != 0)
        G_warning(_("<%s> was replaced, but its directory <%s> could not be synced (%s): a power "
                    "cut may still bring back the earlier file"),
                  final_path.c_str(), dir.c_str(), strerror(errno));
    return 0;
}

void hostgis_abandon_temp(int fd, const std::string &temp) { drop_temp(fd, temp); }

void hg_note_temporary_file(const char *path) { hostgis_register_temp(path); }

void hg_forget_temporary_file(const char *path) { hostgis_unregister_temp(path); }

/* ---- the outputs of the run ---- */

/* What the run has put in place, and the text files it began and never
 * put in place, as the message at its end names them. */
static std::vector<std::string> outputs_written, outputs_not_written;

static std::string file_output(const std::string &path)
{
    return std::string(_("file")) + " <" + path + ">";
}

void hostgis_note_map_written(const char *name)
{
    outputs_written.push_back(std::string(_("raster map")) + " <" + name + ">");
}

void hostgis_forget_outputs(void)
{
    outputs_written.clear();
    outputs_not_written.clear();
}

static std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? _("nothing") : text;
}

void hg_require_outputs_written(void)
{
    if (outputs_not_written.empty())
        return;
    G_fatal_error(_("Not every output was written. Not written: %s. Written: %s."),
                  joined(outputs_not_written).c_str(), joined(outputs_written).c_str());
}

/* ---- text files replaced whole ---- */

struct text_file {
    FILE *fp;
    std::string temp_path, final_path;
};

static std::vector<text_file> open_texts;

FILE *hg_begin_text_file(const char *path)
{
    std::string temp;
    const int fd = hostgis_create_temp(path, &temp);
    if (fd < 0) {
        outputs_not_written.push_back(file_output(path));
        return NULL;
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        const int err = errno;
        drop_temp(fd, temp);
        outputs_not_written.push_back(file_output(path));
        errno = err;
        return NULL;
    }
    open_texts.push_back({fp, temp, path});
    return fp;
}

static text_file take_text(FILE *fp)
{
    for (size_t i = 0; i < open_texts.size(); i++) {
        if (open_texts[i].fp == fp) {
            text_file t = open_texts[i];
            open_texts.erase(open_texts.begin() + (long)i);
            return t;
        }
    }
    G_fatal_error(_("Internal error: a text file closed that was not begun"));
}

/* The stream's descriptor outlives it, for the commit to sync and check
 * the file it wrote. */
int hg_commit_text_file(FILE *fp)
{
    const text_file t = take_text(fp);
    const int fd = fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
    int bad = ferror(fp) != 0;
    bad |= fflush(fp) != 0;
    bad |= fclose(fp) != 0;
    int committed = -1;
    if (fd < 0 || bad)
        drop_temp(fd, t.temp_path);
    else
        committed = hostgis_commit_temp(fd, t.temp_path, t.final_path);
    const int err = errno;
    (committed == 0 ? outputs_written : outputs_not_written).push_back(file_output(t.final_path));
    errno = err;
    return committed;
}

void hg_discard_text_file(FILE *fp)
{
    const text_file t = take_text(fp);
    fclose(fp);
    drop_temp(-1, t.temp_path);
    outputs_not_written.push_back(file_output(t.final_path));
}

void hostgis_discard_text_files(void)
{
    while (!open_texts.empty())
        hg_discard_text_file(open_texts.back().fp);
}
