/* Progress percentages: on a terminal (a pseudo-terminal here), and never
 * into a pipe or a file or with --quiet. */
#include <errno.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

/* Runs the probe with its output on a pseudo-terminal and returns what the
 * terminal received (its line discipline turns "\n" into "\r\n"). */
std::string run_on_terminal(const std::vector<std::string> &args, const std::string &mapset)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("ORVANE_MAPSET", mapset.c_str(), 1);
        std::vector<char *> argv = {const_cast<char *>(PROGRESS_PROBE)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, (size_t)n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; /* EIO once the probe has closed the terminal */
    }
    close(master);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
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
    std::string mapset = make_temp_dir();
    for (const progress_case &c : cases)
        EXPECT_EQ(run_on_terminal(c.args, mapset), c.shown) << c.what;
    system(("rm -rf '" + mapset + "'").c_str());
}

TEST(Progress, NothingWhenNotATerminal)
{
    std::string mapset = make_temp_dir();
    run_result r = run_program({PROGRESS_PROBE, "total=20"}, mapset);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    system(("rm -rf '" + mapset + "'").c_str());
}

} // namespace
