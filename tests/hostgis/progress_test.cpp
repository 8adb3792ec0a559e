/* Progress percentages: on a terminal (a pseudo-terminal here), and never
 * into a pipe or a file or with --quiet. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

/* The probe's run on a terminal: err holds what the terminal received (its
 * line discipline turns "\n" into "\r\n"). */
support::child_result run_on_terminal(const std::vector<std::string> &args,
                                      const std::string &mapset)
{
    std::vector<std::string> argv = {PROGRESS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    support::child_options opt;
    opt.mapset = mapset;
    return support::run_on_terminal(argv, opt);
}

std::string steps_from(int first, int last, int every)
{
    std::string s;
    char text[16];
    for (int p = first; p <= last; p += every) {
        snprintf(text, sizeof text, "\r%3d%%", p);
        s += text;
    }
    return s;
}

struct progress_case {
    const char *what;
    std::vector<std::string> args;
    std::string shown;
};

TEST(Progress, OnTerminalInStepsOfFive)
{
    const std::string every_step = steps_from(5, 100, 5) + "\r\n";
    const progress_case cases[] = {
        {"fine steps", {"total=2000"}, every_step},
        {"exact steps", {"total=20"}, every_step},
        {"coarse steps", {"total=3"}, "\r 30%\r 65%\r100%\r\n"},
        {"empty phase", {"total=0"}, "\r100%\r\n"},
        {"two phases", {"total=20", "phases=2"}, every_step + every_step},
        {"quiet", {"total=20", "--quiet"}, ""},
        /* The message wipes the unfinished percentage and takes the line;
         * the percentage comes back below it. */
        {"message mid-phase", {"total=40", "message_at=8"},
         steps_from(5, 20, 5) + "\r    \rmessage at 8\r\n" + steps_from(20, 100, 5) + "\r\n"},
        {"message after the phase", {"total=20", "message_at=20"},
         every_step + "message at 20\r\n"},
    };
    std::string mapset = support::make_temp_dir("hostgis_test");
    for (const progress_case &c : cases) {
        const support::child_result r = run_on_terminal(c.args, mapset);
        if (!r.not_started.empty()) {
            system(("rm -rf '" + mapset + "'").c_str());
            GTEST_SKIP() << r.not_started;
        }
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, c.shown) << c.what;
    }
    system(("rm -rf '" + mapset + "'").c_str());
}

/* Where no pseudo-terminal can be had (here: no descriptor is left for
 * one), the helper starts nothing and says why, and never reads or waits
 * on what it did not create: a child of the caller stays the caller's. */
TEST(Progress, NoTerminalIsAReasonNotAResult)
{
    const pid_t tester = fork();
    if (tester == 0) {
        const pid_t own = fork();
        if (own == 0) {
            usleep(200000);
            _exit(7);
        }
        const int lowest_free = dup(0);
        close(lowest_free);
        const struct rlimit few = {(rlim_t)lowest_free, (rlim_t)lowest_free};
        if (lowest_free < 0 || setrlimit(RLIMIT_NOFILE, &few) != 0)
            _exit(2);
        const support::child_result r = run_on_terminal({"total=20"}, "/nonexistent");
        int status = 0;
        const bool own_child_left = waitpid(own, &status, 0) == own && WIFEXITED(status) &&
                                    WEXITSTATUS(status) == 7;
        const bool said_why = r.not_started.find("(forkpty: ") != std::string::npos;
        _exit(!said_why ? 3 : !own_child_left ? 4 : r.status != -1 || !r.err.empty() ? 5 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no reason given, 4: the caller's child was waited "
                                         "on, 5: a result without a child";
}

TEST(Progress, NothingWhenNotATerminal)
{
    std::string mapset = support::make_temp_dir("hostgis_test");
    support::child_result r = support::run_in(mapset, {PROGRESS_PROBE, "total=20"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    system(("rm -rf '" + mapset + "'").c_str());
}

} // namespace
