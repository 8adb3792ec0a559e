// The guide's Slurm job script (docs/guide.md), run with sbatch on a Slurm cluster of two
// nodes on this machine: the node the script runs on is this machine for
// GNU parallel, the other is reached over ssh (a throw-away sshd stands for
// it), and the summary holds every row's result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "local_hosts.h"
#include "readme_block.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string ELEVBATCH = ELEVBATCH_PATH;
const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;
const std::string MARKER = "<!-- The next job script is run by the tests (tests/batch)";

// Field name of the summary's header -> value, for each line by id.
std::map<std::string, std::map<std::string, std::string>> summary_rows(const std::string &path)
{
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(support::read_file(path));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, line, ',');)
        names.push_back(line);
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::istringstream f(line);
        for (const std::string &name : names) {
            std::string value;
            std::getline(f, value, ',');
            row[name] = value;
        }
        rows[row["id"]] = row;
    }
    return rows;
}

// The record of a job once it has ended (scontrol's one line), or of the
// job as it stands after four minutes. sbatch --wait would poll at
// intervals that grow to tens of seconds.
std::string job_end(const std::string &id, support::child_options opt)
{
    opt.timeout_s = 10.0;
    std::string record;
    for (int i = 0; i < 1200; i++) {
        record = support::run_child({"/usr/bin/scontrol", "-o", "show", "job", id}, opt).out;
        for (const char *end : {"JobState=COMPLETED", "JobState=FAILED", "JobState=CANCELLED", "JobState=TIMEOUT",
                                "JobState=NODE_FAIL", "JobState=OUT_OF_MEMORY"})
            if (record.find(end) != std::string::npos)
                return record;
        usleep(200000);
    }
    return record;
}

// A directory removed when this goes out of scope, after the services in
// it have stopped.
struct removed_at_end {
    std::string dir;
    ~removed_at_end() { support::remove_tree(dir); }
};

TEST(Slurm, TheReadmeJobScriptRunsABatchOverTheAllocation)
{
    const std::string script = readme_block(GUIDE_FILE, MARKER);
    ASSERT_FALSE(script.empty()) << "no job script after the marker in " << GUIDE_FILE;
    const removed_at_end temp = {support::make_temp_dir("slurm_test")};
    const std::string &dir = temp.dir;
    fs::create_directories(dir + "/ssh");
    fs::create_directories(dir + "/slurm");
    {
        local_sshd sshd(dir + "/ssh");
        if (!sshd.problem.empty())
            GTEST_SKIP() << "no ssh host for the test: " << sshd.problem;
        local_slurm slurm(dir + "/slurm", 2);
        if (!slurm.problem.empty())
            GTEST_SKIP() << "no Slurm cluster for the test: " << slurm.problem;

        const std::string work = dir + "/work";
        fs::create_directories(work + "/in");
        int seed = 0;
        for (const char *shift : {"dx=2 dy=-1 dz=1.5", "dx=-3 dy=2 dz=-0.5"}) {
            std::vector<std::string> argv = {SAMPLEPAIR, "dir=" + work + "/in", "prefix=p" + std::to_string(++seed),
                                             "rows=40", "cols=50", "res=10", "seed=" + std::to_string(seed)};
            for (const std::string &w : support::words(shift))
                argv.push_back(w);
            const support::child_result r = support::run_child(argv, {});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_TRUE(support::write_file(work + "/strips.csv",
                                        "id,program,reference,moving,mask,options\n"
                                        "a,elevshift,in/p1_ref.tif,in/p1_mov.tif,in/p1_mask.tif,\n"
                                        "b,elevalign,in/p2_ref.tif,in/p2_mov.tif,,levels=2\n"));
        ASSERT_TRUE(support::write_file(work + "/strips.sh", script + "\n"));

        // elevbatch on PATH, and ssh between the nodes without a password,
        // as on a cluster.
        support::child_options opt;
        opt.cwd = work;
        opt.timeout_s = 300.0;
        opt.env = {slurm.conf_env, "PARALLEL_SSH=ssh -F " + sshd.dir + "/ssh_config",
                   "PATH=" + fs::path(ELEVBATCH).parent_path().string() + ":" + std::getenv("PATH")};
        const support::child_result r = support::run_child({"/usr/bin/sbatch", "--parsable", "strips.sh"}, opt);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string job = r.out.substr(0, r.out.find_first_of(";\n"));
        const std::string state = job_end(job, opt);
        const std::string job_output = support::read_file(work + "/slurm-" + job + ".out");
        ASSERT_NE(state.find("JobState=COMPLETED"), std::string::npos) << state << job_output;
        ASSERT_NE(state.find("ExitCode=0:0"), std::string::npos) << state << job_output;

        EXPECT_EQ(support::read_file(work + "/hosts.txt"), "1/:\n1/n2\n");
        auto rows = summary_rows(work + "/strips/summary.csv");
        ASSERT_EQ(rows.size(), 2u) << job_output;
        const struct {
            const char *id, *pair;
            std::vector<std::string> keys;
        } expected[] = {{"a", "p1", {"dz", "dx", "dy"}}, {"b", "p2", {"tx", "ty", "tz"}}};
        for (const auto &e : expected) {
            SCOPED_TRACE(std::string("row ") + e.id);
            EXPECT_EQ(rows[e.id]["status"], "ok") << job_output;
            std::map<std::string, double> truth;
            ASSERT_TRUE(support::read_keys(work + "/in/" + e.pair + "_truth.txt", &truth));
            for (const std::string &k : e.keys)
                EXPECT_NEAR(std::atof(rows[e.id][k].c_str()), truth[k], 0.5) << k;
        }
        // One row on each node: this machine for the first, ssh for the other.
        const std::string joblog = support::read_file(work + "/strips/.elevbatch/joblog");
        EXPECT_EQ(support::count_of(joblog, "\t:\t"), 1u) << joblog;
        EXPECT_EQ(support::count_of(joblog, "\tn2\t"), 1u) << joblog;
    }
}

} // namespace
