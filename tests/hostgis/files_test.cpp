/* Text files of a run: the check of output paths through the probe
 * module, text files replaced whole, and key=value files read with limits. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hg_files.h"
#include "mapset_main.h"
#include "support.h"
#include "gis.h"
#include "internal.h"

namespace {

void make_link(const std::string &target, const std::string &link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

void replace_all(std::string *s, const std::string &from, const std::string &to)
{
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

std::string host_name(void)
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

/* A process that holds a lock on a file until it is let go, as the writer
 * of a temporary file does, on this machine or on another that shares the
 * file system. */
struct lock_holder {
    pid_t pid;
    int release;
};

lock_holder hold_lock(const std::string &file)
{
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(file.c_str(), O_RDWR);
        char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 'n';
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "no lock on " << file;
    close(ready[0]);
    return {pid, release[1]};
}

void let_go(const lock_holder &holder)
{
    close(holder.release);
    waitpid(holder.pid, nullptr, 0);
}

/* ---- the check of output paths, through a module ---- */

struct output_case {
    const char *what;
    std::vector<std::string> args; /* $M: the mapset, $O: a mapset of ORVANE_PATH */
    std::function<void(const std::string &mapset, const std::string &other)> setup;
    const char *in_err; /* "" for a run that must succeed */
};

void PrintTo(const output_case &c, std::ostream *os) { *os << c.what; }

class OutputCheck : public ::testing::TestWithParam<output_case> {};

/* Every refused run must leave every file as it was. */
TEST_P(OutputCheck, RefusesPathsThatWouldDestroyInputsOrMaps)
{
    const output_case &c = GetParam();
    const std::string mapset = support::make_temp_dir("hostgis_test"),
                      other = support::make_temp_dir("hostgis_test");
    const support::tif_spec one = {1, 1, 0, 1, 1, 1, 0, GDT_Float32, false, 0};
    EXPECT_TRUE(support::write_tif(mapset + "/exists.tif", one, {1.0})) << mapset + "/exists.tif";
    EXPECT_TRUE(support::write_tif(other + "/far.tif", one, {2.0})) << other + "/far.tif";
    write_text(mapset + "/notes.txt", "dz=1\n");
    if (c.setup)
        c.setup(mapset, other);
    const std::string before = support::read_file(mapset + "/exists.tif") +
                               support::read_file(other + "/far.tif") +
                               support::read_file(mapset + "/notes.txt");
    std::vector<std::string> argv = {PROBE_MODULE, "need=x"};
    for (std::string a : c.args) {
        replace_all(&a, "$M", mapset);
        replace_all(&a, "$O", other);
        argv.push_back(a);
    }
    const support::child_result r =
        support::run_in(mapset, argv, {"ORVANE_PATH=/nonexistent:" + other});
    std::string in_err = c.in_err;
    replace_all(&in_err, "$M", mapset);
    if (!in_err.empty()) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(in_err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "the module went on";
    }
    else {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(support::read_file(mapset + "/exists.tif") + support::read_file(other + "/far.tif") +
                  support::read_file(mapset + "/notes.txt"),
              before);
    EXPECT_EQ(system(("rm -rf '" + mapset + "' '" + other + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OutputCheck,
    ::testing::Values(
        output_case{"new text file", {"file=$M/t.txt"}, nullptr, ""},
        output_case{"existing text file", {"file=$M/notes.txt"}, nullptr, ""},
        output_case{"a .tif outside the search path", {"file=$M/sub/x.tif"},
                    [](const std::string &m, const std::string &) {
                        ASSERT_EQ(mkdir((m + "/sub").c_str(), 0700), 0);
                    },
                    ""},
        output_case{"map of the current mapset", {"file=$M/exists.tif"}, nullptr,
                    "is the file of raster map <exists> in mapset"},
        output_case{"map name not yet used", {"file=$M/coming.tif"}, nullptr,
                    "is the file of raster map <coming>"},
        output_case{"map of a mapset of ORVANE_PATH", {"file=$O/far.tif"}, nullptr,
                    "is the file of raster map <far>"},
        output_case{"map spelled through .. and //", {"file=$O/sub/..//./far.tif"},
                    [](const std::string &, const std::string &o) {
                        ASSERT_EQ(mkdir((o + "/sub").c_str(), 0700), 0);
                    },
                    "is the file of raster map <far>"},
        output_case{"input map", {"in=exists", "file=$M/exists.tif"}, nullptr,
                    "is the file of input raster map <exists> (option <in>)"},
        output_case{"input map found on ORVANE_PATH", {"in=far", "file=$O/far.tif"}, nullptr,
                    "is the file of input raster map <far>"},
        output_case{"symbolic link to an input map", {"in=exists", "file=$M/link.txt"},
                    [](const std::string &m, const std::string &) {
                        make_link(m + "/exists.tif", m + "/link.txt");
                    },
                    "is the file of input raster map <exists>"},
        output_case{"symbolic link to a map", {"file=$M/link.txt"},
                    [](const std::string &m, const std::string &o) {
                        make_link(o + "/far.tif", m + "/link.txt");
                    },
                    "is the file of raster map <far>"},
        output_case{"hard link to an input map", {"in=exists", "file=$M/hard.txt"},
                    [](const std::string &m, const std::string &) {
                        ASSERT_EQ(link((m + "/exists.tif").c_str(), (m + "/hard.txt").c_str()), 0);
                    },
                    "is the file of input raster map <exists>"},
        output_case{"input file", {"src=$M/notes.txt", "file=$M/./notes.txt"}, nullptr,
                    "is the input file of option <src>"},
        output_case{"input file not yet there", {"src=$M/later.txt", "file=$M/later.txt"}, nullptr,
                    "is the input file of option <src>"},
        output_case{"directory", {"file=$M"}, nullptr, "is not a regular file"},
        output_case{"device", {"file=/dev/null"}, nullptr, "is not a regular file"},
        output_case{"FIFO", {"file=$M/fifo"},
                    [](const std::string &m, const std::string &) {
                        ASSERT_EQ(mkfifo((m + "/fifo").c_str(), 0600), 0);
                    },
                    "is not a regular file"},
        output_case{"region file of the mapset", {"file=$M/.hostgis_region"}, nullptr,
                    "is the region file of mapset <$M>"},
        output_case{"region file of a mapset of ORVANE_PATH", {"file=$O/.hostgis_region"},
                    nullptr, "is the region file of mapset"},
        output_case{"statistics beside a map", {"file=$M/exists.tif.aux.xml"}, nullptr,
                    "is a file that GDAL reads with raster map <exists> in mapset <$M>"},
        output_case{"overviews of a map of ORVANE_PATH, in capitals", {"file=$O/far.tif.OVR"},
                    nullptr, "GDAL reads with raster map <far>"},
        output_case{"mask beside a map name not yet used", {"file=$M/coming.tif.msk"}, nullptr,
                    "GDAL reads with raster map <coming>"},
        output_case{"world file of a map", {"file=$M/exists.tfw"}, nullptr,
                    "GDAL reads with raster map <exists>"},
        output_case{"link to the metadata file of a map", {"file=$M/meta.txt"},
                    [](const std::string &m, const std::string &o) {
                        write_text(o + "/far.xml", "<metadata/>");
                        make_link(o + "/far.xml", m + "/meta.txt");
                    },
                    "GDAL reads with raster map <far>"},
        output_case{"metadata name of no map", {"file=$M/notes.xml"}, nullptr, ""},
        output_case{"side file name outside the search path", {"file=$M/sub/exists.tif.aux.xml"},
                    [](const std::string &m, const std::string &) {
                        ASSERT_EQ(mkdir((m + "/sub").c_str(), 0700), 0);
                    },
                    ""},
        output_case{"missing directory", {"file=$M/no/t.txt"}, nullptr,
                    "directory <$M/no> does not exist"},
        output_case{"directory that is a file", {"file=$M/notes.txt/t.txt"}, nullptr,
                    "does not exist"},
        output_case{"name of a directory", {"file=$M/.."}, nullptr, "not a file name"}),
    support::case_namer());

/* ---- text files replaced whole ---- */

/* Death tests run the test again in a child process, so the directory of
 * a test has a fixed name in the shared mapset. */
class TextFile : public ::testing::Test {
protected:
    std::string dir, path;
    void SetUp() override
    {
        dir = support::test_mapset() + "/" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir '" + dir + "'").c_str()), 0);
        path = dir + "/t.txt";
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    /* Names in the directory other than t.txt. */
    std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        for (const std::string &n : entries(dir))
            if (n != "t.txt")
                names.push_back(n);
        return names;
    }
};

TEST_F(TextFile, NameUntouchedUntilCommitThenWholeWithItsPermissions)
{
    write_text(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    FILE *a = hg_begin_text_file(path.c_str());
    FILE *b = hg_begin_text_file(path.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    fputs("new\n", a);
    fflush(a);
    EXPECT_EQ(support::read_file(path), "old\n");
    /* Two hidden temporary files with unguessable names. */
    const std::vector<std::string> temps = others();
    ASSERT_EQ(temps.size(), 2u);
    const std::string prefix = ".t.txt.tmp-" + host_name() + "-" + std::to_string(getpid()) + "-";
    for (const std::string &t : temps) {
        EXPECT_EQ(t.compare(0, prefix.size(), prefix), 0) << t;
        EXPECT_EQ(t.size(), prefix.size() + 12) << t;
    }
    EXPECT_NE(temps[0], temps[1]);
    hg_discard_text_file(b);
    EXPECT_EQ(hg_commit_text_file(a), 0);
    EXPECT_EQ(support::read_file(path), "new\n");
    EXPECT_TRUE(others().empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    /* A new file gets the permissions that creating it would give. */
    const mode_t old_mask = umask(027);
    const std::string fresh = dir + "/fresh.txt";
    FILE *f = hg_begin_text_file(fresh.c_str());
    umask(old_mask);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hg_commit_text_file(f), 0);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

/* The link under the name is replaced, its target never written. */
TEST_F(TextFile, ALinkUnderTheNameIsReplacedNotFollowed)
{
    const std::string target = dir + "/target.txt";
    write_text(target, "keep\n");
    make_link(target, path);
    FILE *f = hg_begin_text_file(path.c_str());
    ASSERT_NE(f, nullptr);
    fputs("new\n", f);
    EXPECT_EQ(hg_commit_text_file(f), 0);
    EXPECT_EQ(support::read_file(target), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(support::read_file(path), "new\n");
}

/* A temporary file whose name is given to a link after it was created (by
 * anyone who may write into the directory) is never renamed into place:
 * the commit fails, the link's target keeps its bytes, and the final name
 * keeps the earlier file. */
TEST_F(TextFile, ATemporaryFileSwappedForALinkIsNotCommitted)
{
    write_text(path, "old\n");
    const std::string target = dir + "/target.txt";
    write_text(target, "keep\n");
    std::string temp;
    const int fd = hostgis_create_temp(path, &temp);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new\n", 4), 4);
    ASSERT_EQ(unlink(temp.c_str()), 0);
    make_link(target, temp);
    EXPECT_EQ(hostgis_commit_temp(fd, temp, path), -1);
    EXPECT_EQ(support::read_file(target), "keep\n");
    EXPECT_EQ(support::read_file(path), "old\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(others(), std::vector<std::string>{"target.txt"});
}

/* Every way out of the process while the file is written, on whatever
 * thread, leaves the earlier file and no temporary file; a run that fails
 * says so on an ERROR line of the host. */
TEST_F(TextFile, EveryWayOutRemovesTheTemporaryFile)
{
    using ::testing::ExitedWithCode;
    using ::testing::KilledBySignal;
    const struct {
        const char *what;
        std::function<void()> end;
        std::function<bool(int)> status;
        const char *message;
    } ways[] = {
        {"a fatal error", [] { G_fatal_error("stop"); }, ExitedWithCode(1), "ERROR: stop"},
        {"an exit", [] { exit(0); }, ExitedWithCode(0), ""},
        {"a library's exit during a run",
         [] {
             hostgis_note_run_begun();
             exit(3);
         },
         ExitedWithCode(3), "ERROR: The run ended with status 3 inside a library it uses"},
        {"an abort", [] { abort(); }, KilledBySignal(SIGABRT), ""},
        {"an exception nothing caught",
         [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, ExitedWithCode(1),
         "ERROR: Internal error: an exception was not handled \\(boom\\)"},
        {"memory that could not be had", [] { std::thread([] { throw std::bad_alloc(); }).join(); },
         ExitedWithCode(1), "ERROR: Out of memory"},
        {"SIGTERM", [] { raise(SIGTERM); }, KilledBySignal(SIGTERM), ""},
        {"SIGPIPE on another thread", [] { std::thread([] { raise(SIGPIPE); }).join(); },
         KilledBySignal(SIGPIPE), ""},
        {"SIGXCPU", [] { raise(SIGXCPU); }, KilledBySignal(SIGXCPU), ""},
    };
    for (const auto &way : ways) {
        write_text(path, "old\n");
        EXPECT_EXIT(
            {
                FILE *f = hg_begin_text_file(path.c_str());
                fputs("half", f);
                fflush(f);
                way.end();
            },
            way.status, way.message)
            << way.what;
        EXPECT_EQ(support::read_file(path), "old\n") << way.what;
        EXPECT_TRUE(others().empty()) << way.what;
    }
}

/* A removal beside registrations, as a signal handler on another thread
 * does, removes registered files only, never a path half written over
 * another. The two paths registered in turn differ near their start and
 * at their end, thousands of bytes apart; each mix of them is a file that
 * must stay. */
TEST_F(TextFile, RemovalBesideRegistrationsNeverReadsAHalfWrittenPath)
{
    std::string chain;
    for (int i = 0; i < 14; i++)
        chain += "/" + std::string(200, 'c');
    for (const char *top : {"/a", "/b"})
        ASSERT_EQ(system(("mkdir -p '" + dir + top + chain + "'").c_str()), 0);
    const std::string a = dir + "/a" + chain + "/1", b = dir + "/b" + chain + "/2";
    const std::string mixes[] = {dir + "/a" + chain + "/2", dir + "/b" + chain + "/1"};
    for (const std::string &m : mixes)
        write_text(m, "keep");
    std::atomic<bool> done(false);
    std::thread remover([&] {
        while (!done)
            hostgis_remove_temps();
    });
    for (int i = 0; i < 200000; i++) {
        const std::string &p = i % 2 ? a : b;
        hostgis_register_temp(p.c_str());
        hostgis_unregister_temp(p.c_str());
    }
    done = true;
    remover.join();
    for (const std::string &m : mixes)
        EXPECT_EQ(support::read_file(m), "keep") << m.substr(m.size() - 2);
}

/* A writer holds a lock on its temporary file while it lives. The next
 * writer of the same file removes those of this machine that nobody holds,
 * whatever their process id; one held by a live writer stays, though its
 * process id is none of this machine's (a writer in a container or on
 * another machine sharing the file system), and so do those named after
 * another machine, and anything that is not a regular file or not named as
 * a temporary file. */
TEST_F(TextFile, OnlyTemporaryFilesWhoseWriterIsGoneAreRemoved)
{
    const auto temp_name = [](const std::string &host, const std::string &pid, const char *tag) {
        return ".t.txt.tmp-" + host + "-" + pid + "-" + tag;
    };
    const std::string here = host_name();
    const std::string gone = temp_name(here, "4194303", "abcdefghijkl");
    const std::string unlocked = temp_name(here, std::to_string(getppid()), "abcdefghijkl");
    const std::string held = temp_name(here, "4194302", "abcdefghijkl");
    const std::string elsewhere = temp_name("elsewhere", "4194301", "abcdefghijkl");
    const std::string planted = temp_name(here, "4194300", "linklinklink");
    const std::string odd = temp_name(here, "4194299", "short");
    const std::string victim = dir + "/victim";
    write_text(victim, "v");
    for (const std::string &name : {gone, unlocked, held, elsewhere, odd})
        write_text(dir + "/" + name, "t");
    make_link(victim, dir + "/" + planted);
    let_go(hold_lock(dir + "/" + gone));
    const lock_holder writer = hold_lock(dir + "/" + held);

    const auto write_and_list = [&] {
        FILE *f = hg_begin_text_file(path.c_str());
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(hg_commit_text_file(f), 0);
        }
        std::vector<std::string> left = entries(dir);
        std::sort(left.begin(), left.end());
        return left;
    };
    std::vector<std::string> want = {held, elsewhere, planted, odd, "t.txt", "victim"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(write_and_list(), want);
    let_go(writer);
    want.erase(std::find(want.begin(), want.end(), held));
    EXPECT_EQ(write_and_list(), want);
    EXPECT_EQ(support::read_file(victim), "v");
}

/* Two processes commit the same file again and again: every commit
 * succeeds, and the name always holds one complete file of either. */
TEST_F(TextFile, TwoWritersOfOneFileTheLastRenameWins)
{
    const std::string filler(3000, 'x');
    write_text(path, "start\n" + filler + "\nend\n");
    pid_t writers[2];
    for (int w = 0; w < 2; w++) {
        writers[w] = fork();
        if (writers[w] != 0)
            continue;
        int failed = 0;
        for (int i = 0; i < 400; i++) {
            FILE *f = hg_begin_text_file(path.c_str());
            if (!f) {
                failed++;
                continue;
            }
            fprintf(f, "writer %d commit %d\n%s\nend\n", w, i, filler.c_str());
            failed += hg_commit_text_file(f) != 0;
        }
        _exit(failed ? 1 : 0);
    }
    int missing = 0, partial = 0, running = 2, status[2] = {-1, -1};
    while (running > 0) {
        const std::string text = support::read_file(path);
        missing += text.empty() && access(path.c_str(), F_OK) != 0;
        partial += !text.empty() && (text.size() < filler.size() ||
                                     text.compare(text.size() - 4, 4, "end\n") != 0);
        for (int w = 0; w < 2; w++)
            if (status[w] == -1 && waitpid(writers[w], &status[w], WNOHANG) == writers[w])
                running--;
    }
    for (int w = 0; w < 2; w++)
        EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0) << "writer " << w;
    EXPECT_EQ(missing, 0) << "reads that found no file";
    EXPECT_EQ(partial, 0) << "reads that found a partial file";
    EXPECT_TRUE(others().empty());
}

/* Writes "new\n" to path through a temporary file and commits it with
 * every fsync but that of the file itself failing with EIO (a seccomp
 * filter): in a child process only. 0 when the commit succeeds and the
 * file holds the new text. */
int commit_with_failing_directory_sync(const std::string &path)
{
    /* A free descriptor below the file's, for the directory to take once
     * the file's is closed. */
    const int hole = dup(0);
    std::string temp;
    const int fd = hostgis_create_temp(path, &temp);
    if (hole < 0 || fd < hole || write(fd, "new\n", 4) != 4)
        return 2;
    close(hole);
    struct sock_filter only_own_fsync[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)fd, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {
        (unsigned short)(sizeof only_own_fsync / sizeof only_own_fsync[0]), only_own_fsync};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        return 3;
    const int committed = hostgis_commit_temp(fd, temp, path);
    return committed == 0 && support::read_file(path) == "new\n" ? 0 : 4;
}

/* Once the file is renamed into place, a directory that cannot be synced
 * is a warning that says the file was replaced, not a failed write. */
TEST_F(TextFile, DirectorySyncFailingAfterTheRenameIsAWarning)
{
    write_text(path, "old\n");
    EXPECT_EXIT(_exit(commit_with_failing_directory_sync(path)), ::testing::ExitedWithCode(0),
                "WARNING: <.*/t.txt> was replaced, but its directory <.*> could not be synced "
                "\\(Input/output error\\)");
    EXPECT_EQ(support::read_file(path), "new\n");
    EXPECT_TRUE(others().empty());
}

TEST_F(TextFile, UnwritableDirectoryGivesNoStream)
{
    errno = 0;
    EXPECT_EQ(hg_begin_text_file((dir + "/missing/t.txt").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

/* ---- key=value files ---- */

class KeyFile : public TextFile {};

TEST_F(KeyFile, FoundKeysCountAndMissingOnesKeepTheirValue)
{
    write_text(path, "b=2\n# a=9\nc = 3\nb=4\nunknown=1\n");
    hg_key_value keys[3] = {{"a", 7.0, 1}, {"b", 0.0, 0}, {"c", 5.0, 0}};
    EXPECT_EQ(hg_read_key_values(path.c_str(), keys, 3), 1);
    EXPECT_EQ(keys[0].found, 0);
    EXPECT_EQ(keys[0].value, 7.0);
    EXPECT_EQ(keys[1].found, 1);
    EXPECT_EQ(keys[1].value, 4.0);
    EXPECT_EQ(keys[2].value, 5.0);
    errno = 0;
    EXPECT_EQ(hg_read_key_values((dir + "/missing").c_str(), keys, 3), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* Nothing but a regular file of at most 1 MiB is read: a device or a pipe
 * would never end or never begin. */
TEST_F(KeyFile, OnlyRegularFilesUpToTheLimitAreRead)
{
    const std::string comment = "#" + std::string(HG_KEY_FILE_MAX - 6, 'x') + "\n";
    write_text(path, comment + "a=1\n");
    ASSERT_EQ(support::read_file(path).size(), (size_t)HG_KEY_FILE_MAX);
    hg_key_value key = {"a", 0.0, 0};
    EXPECT_EQ(hg_read_key_values(path.c_str(), &key, 1), 1);
    EXPECT_EQ(key.value, 1.0);

    const std::string big = dir + "/big.txt", fifo = dir + "/fifo";
    write_text(big, comment + "a=12\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, message;
    } refused[] = {
        {big, "is larger than 1048576 bytes"},
        {dir, "is not a regular file"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {"/dev/urandom", "is not a regular file"},
    };
    for (const auto &r : refused)
        EXPECT_EXIT(hg_read_key_values(r.path.c_str(), &key, 1), ::testing::ExitedWithCode(1),
                    "ERROR: File <" + r.path + "> " + r.message)
            << r.path;
}

} // namespace
