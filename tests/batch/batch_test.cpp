// elevbatch on small generated pairs, through the real script, GNU parallel
// and the programs: a batch with a broken row and its resume, the same batch
// spread over this machine and a throw-away sshd on 127.0.0.1, the checks of
// the manifest, fields and paths that hold shell syntax, the shares of
// memory, and how the script finds the programs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "local_hosts.h"
#include <gdal.h>
#include <ogr_srs_api.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string ELEVBATCH = ELEVBATCH_PATH;
const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;
const std::string SUMMARY_HEADER = "id,program,status,exit_code,seconds,dz,dx,dy,tx,ty,tz,yaw,"
                                   "nmad_before,nmad_after,message,dz_ci95,dx_ci95,dy_ci95,"
                                   "tx_ci95,ty_ci95,tz_ci95,yaw_ci95,vertical_change";

// ---- reading what a batch leaves ----

typedef std::map<std::string, std::string> csv_row;

// The fields of one CSV line, quoted fields unquoted.
std::vector<std::string> csv_fields(const std::string &line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The rows of a summary by id; *header gets its first line.
std::map<std::string, csv_row> read_summary(const std::string &path, std::string *header)
{
    std::map<std::string, csv_row> rows;
    std::istringstream in(support::read_file(path));
    std::string line;
    std::getline(in, *header);
    const std::vector<std::string> names = csv_fields(*header);
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csv_fields(line);
        EXPECT_EQ(f.size(), names.size()) << line;
        csv_row row;
        for (size_t i = 0; i < names.size() && i < f.size(); i++)
            row[names[i]] = f[i];
        rows[row["id"]] = row;
    }
    return rows;
}

// Value of key in a transform file, as written.
std::string written_value(const std::string &path, const std::string &key)
{
    std::istringstream in(support::read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::string last_line(const std::string &text)
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The job log's entries as (sequence number, host) pairs.
std::vector<std::pair<int, std::string>> joblog_entries(const std::string &outdir)
{
    std::vector<std::pair<int, std::string>> entries;
    std::istringstream in(support::read_file(outdir + "/.elevbatch/joblog"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        entries.emplace_back(std::atoi(line.c_str()), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    }
    return entries;
}

// Identity of every entry below dir (links themselves, not their targets):
// inode and modification time in nanoseconds.
std::map<std::string, std::pair<ino_t, long long>> identities(const std::string &dir)
{
    std::map<std::string, std::pair<ino_t, long long>> ids;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0)
            ids[e.path().string()] = {st.st_ino, (long long)st.st_mtim.tv_sec * 1000000000LL +
                                                     st.st_mtim.tv_nsec};
    }
    return ids;
}

// True when a file of that name exists anywhere below dir.
bool found_below(const std::string &dir, const std::string &name)
{
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.path().filename() == name)
            return true;
    return false;
}

// ---- running the script ----

support::child_result run_batch(const std::vector<std::string> &args, support::child_options opt = {})
{
    std::vector<std::string> argv = {ELEVBATCH};
    argv.insert(argv.end(), args.begin(), args.end());
    opt.timeout_s = 300.0;
    return support::run_child(argv, opt);
}

// The generated pairs: each its own shift, so that a row that ran another
// row's pair shows in its values.
const char *const PAIRS[][2] = {
    {"p1", "dx=2 dy=-1 dz=1.5"},
    {"p2", "dx=-3 dy=2 dz=-0.5"},
    {"p3", "dx=4 dy=3 dz=2.5"},
};

// The batch of the tests: two rows of each program, with and without a
// mask, one reference that is not a GeoTIFF, and row c's moving surface
// missing. Paths are relative to the manifest's directory.
const char *const BATCH =
    "id,program,reference,moving,mask,options\n"
    "a,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,../in/p1_mask.tif,\n"
    "b,elevalign,../in/p2_ref.vrt,../in/p2_mov.tif,,levels=2\n"
    "c,elevshift,../in/p3_ref.tif,../in/p3_missing.tif,,iters=3\n"
    "d,elevalign,../in/p3_ref.tif,../in/p3_mov.tif,../in/p3_mask.tif,\n";

class Batch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pairs = new std::string(support::make_temp_dir("batch_pairs"));
        int seed = 0;
        for (const auto &p : PAIRS) {
            std::vector<std::string> argv = {SAMPLEPAIR, "dir=" + *pairs, std::string("prefix=") + p[0],
                                             "rows=40", "cols=50", "res=10",
                                             "seed=" + std::to_string(++seed)};
            for (const std::string &w : support::words(p[1]))
                argv.push_back(w);
            const support::child_result r = support::run_child(argv, {});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const support::child_result r = support::run_child(
            {"/usr/bin/gdal_translate", "-q", "-of", "VRT", *pairs + "/p2_ref.tif", *pairs + "/p2_ref.vrt"}, {});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        support::remove_tree(*pairs);
        delete pairs;
    }
    void SetUp() override
    {
        dir = support::make_temp_dir("batch_test");
        fs::create_directories(dir + "/in");
        fs::create_directories(dir + "/lists");
        for (const auto &e : fs::directory_iterator(*pairs))
            fs::create_symlink(e.path(), dir + "/in/" + e.path().filename().string());
        manifest = dir + "/lists/batch.csv";
        outdir = dir + "/out";
        ASSERT_TRUE(support::write_file(manifest, BATCH));
        opt.cwd = dir;
    }
    void TearDown() override { support::remove_tree(dir); }

    // Each row's summary values against its own files, and the broken row c.
    void check_batch_summary()
    {
        std::string header;
        std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
        EXPECT_EQ(header, SUMMARY_HEADER);
        ASSERT_EQ(rows.size(), 4u);
        check_ok_row(rows["a"], "elevshift", "p1");
        check_ok_row(rows["b"], "elevalign", "p2");
        check_ok_row(rows["d"], "elevalign", "p3");
        const csv_row &c = rows["c"];
        EXPECT_EQ(c.at("status"), "failed");
        EXPECT_NE(c.at("exit_code"), "0");
        EXPECT_NE(c.at("message").find("p3_missing.tif> does not exist"), std::string::npos)
            << c.at("message");
        for (const char *k : {"dz", "dx", "dy", "tx", "ty", "tz", "yaw", "nmad_before", "nmad_after",
                              "dz_ci95", "yaw_ci95"})
            EXPECT_EQ(c.at(k), "") << k;
        EXPECT_NE(support::read_file(outdir + "/c/log.txt").find(c.at("message")), std::string::npos);
    }

    // A row that ran: the summary's values are those of its own transform
    // file and report, columns of the other program are empty, and the
    // values are near the truth of its own pair.
    void check_ok_row(const csv_row &row, const std::string &program, const std::string &pair)
    {
        SCOPED_TRACE("row " + row.at("id"));
        const std::string rowdir = outdir + "/" + row.at("id");
        EXPECT_EQ(row.at("program"), program);
        EXPECT_EQ(row.at("status"), "ok");
        EXPECT_EQ(row.at("exit_code"), "0");
        EXPECT_GT(std::atof(row.at("seconds").c_str()), 0.0);
        EXPECT_EQ(row.at("message"), "");
        for (const char *f : {"aligned.tif", "transform.txt", "report.json", "log.txt"})
            EXPECT_TRUE(support::file_exists(rowdir + "/" + f)) << f;
        const nlohmann::json report =
            nlohmann::json::parse(support::read_file(rowdir + "/report.json"), nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << "report.json of " << rowdir;
        EXPECT_EQ(report.at("program"), program);
        const std::vector<std::string> mine = program == "elevshift"
                                                  ? std::vector<std::string>{"dz", "dx", "dy"}
                                                  : std::vector<std::string>{"tx", "ty", "tz", "yaw"};
        const std::vector<std::string> theirs = program == "elevshift"
                                                    ? std::vector<std::string>{"tx", "ty", "tz", "yaw"}
                                                    : std::vector<std::string>{"dz", "dx", "dy"};
        std::map<std::string, double> truth;
        ASSERT_TRUE(support::read_keys(*pairs + "/" + pair + "_truth.txt", &truth));
        for (const std::string &k : mine) {
            const std::string v = written_value(rowdir + "/transform.txt", k);
            EXPECT_FALSE(v.empty()) << k;
            EXPECT_EQ(row.at(k), v) << k;
            EXPECT_NEAR(std::atof(v.c_str()), report.at("transform").at(k).get<double>(), 1e-9) << k;
            EXPECT_NEAR(std::atof(v.c_str()), truth[k], 0.5) << k;
        }
        for (const std::string &k : theirs) {
            EXPECT_EQ(row.at(k), "") << k;
            EXPECT_EQ(row.at(k + "_ci95"), "") << k;
        }
        // The half-width of each value's interval, from the report.
        for (const std::string &k : mine) {
            const auto &ci = report.at("uncertainty").at(k).at("ci95");
            EXPECT_NEAR(std::atof(row.at(k + "_ci95").c_str()),
                        (ci[1].get<double>() - ci[0].get<double>()) / 2, 1e-12) << k;
            EXPECT_GT(std::atof(row.at(k + "_ci95").c_str()), 0.0) << k;
        }
        for (const char *when : {"before", "after"}) {
            const double nmad = report.at("stable_terrain").at(when).at("nmad").get<double>();
            EXPECT_EQ(std::strtod(row.at(std::string("nmad_") + when).c_str(), nullptr), nmad) << when;
        }
    }

    static std::string *pairs;
    std::string dir, manifest, outdir;
    support::child_options opt;
};
std::string *Batch::pairs = nullptr;

TEST_F(Batch, RunsTheRowsTwoAtOnceAndResumesOnlyTheFailedOne)
{
    support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir, "jobs=2"}, opt);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), "elevbatch: 3 rows ok, 1 failed; summary in " + outdir + "/summary.csv")
        << r.out << r.err;
    check_batch_summary();

    // Inputs come in as maps: GeoTIFFs linked, anything else converted; an
    // elevshift row without a mask gets one that marks every cell.
    EXPECT_TRUE(fs::is_symlink(outdir + "/a/reference.tif"));
    EXPECT_FALSE(fs::is_symlink(outdir + "/b/reference.tif"));
    support::band ref, converted;
    ASSERT_TRUE(support::read_band(*pairs + "/p2_ref.tif", &ref));
    ASSERT_TRUE(support::read_band(outdir + "/b/reference.tif", &converted));
    EXPECT_EQ(converted.values, ref.values);
    EXPECT_FALSE(fs::exists(outdir + "/b/mask.tif"));

    // The job log knows rows by position: a resume with the rows in
    // another order is refused.
    std::vector<std::string> lines;
    std::istringstream batch(BATCH);
    for (std::string line; std::getline(batch, line);)
        lines.push_back(line + "\n");
    std::swap(lines[1], lines[2]);
    std::string text;
    for (const std::string &line : lines)
        text += line;
    const std::string reordered = dir + "/lists/reordered.csv";
    ASSERT_TRUE(support::write_file(reordered, text));
    const size_t logged = joblog_entries(outdir).size();
    r = run_batch({"manifest=" + reordered, "outdir=" + outdir, "--resume"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--resume needs the same rows"), std::string::npos) << r.err;
    EXPECT_EQ(joblog_entries(outdir).size(), logged);

    // Mended, row c runs alone and the others' files stay as they were.
    fs::copy_file(*pairs + "/p3_mov.tif", dir + "/in/p3_missing.tif");
    std::map<std::string, std::pair<ino_t, long long>> before;
    for (const char *id : {"a", "b", "d"}) {
        const auto ids = identities(outdir + "/" + id);
        before.insert(ids.begin(), ids.end());
    }
    r = run_batch({"manifest=" + manifest, "outdir=" + outdir, "jobs=2", "--resume"}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), "elevbatch: 4 rows ok, 0 failed; summary in " + outdir + "/summary.csv");
    EXPECT_EQ(support::count_of(r.out, "elevbatch: c: ok"), 1u) << r.out;
    EXPECT_EQ(support::count_of(r.out, ": ok"), 1u) << r.out;
    const auto entries = joblog_entries(outdir);
    ASSERT_EQ(entries.size(), logged + 1);
    EXPECT_EQ(entries.back().first, 3);
    std::map<std::string, std::pair<ino_t, long long>> after;
    for (const char *id : {"a", "b", "d"}) {
        const auto ids = identities(outdir + "/" + id);
        after.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(after, before);

    std::string header;
    std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
    check_ok_row(rows["c"], "elevshift", "p3");
    support::band mask;
    ASSERT_TRUE(support::read_band(outdir + "/c/mask.tif", &mask));
    EXPECT_EQ(mask.values, std::vector<double>(40 * 50, 1.0));
}

// A row whose fit stopped before it converged is ok, and its message says
// that it did not converge, for both programs; a row that solved nothing
// failed, with the program's reason.
TEST_F(Batch, RowsThatDidNotConvergeOrSolvedNothingSaySo)
{
    ASSERT_TRUE(support::write_file(manifest,
                                    "id,program,reference,moving,mask,options\n"
                                    "s,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,,max_iter=1\n"
                                    "a,elevalign,../in/p1_ref.tif,../in/p1_mov.tif,,max_iterations=1\n"
                                    "n,elevalign,../in/p1_ref.tif,../in/p1_mov.tif,,stride=1000000\n"));
    const support::child_result r =
        run_batch({"manifest=" + manifest, "outdir=" + outdir, "jobs=2"}, opt);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string header;
    std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
    for (const char *id : {"s", "a"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rows[id].at("status"), "ok");
        EXPECT_NE(rows[id].at("message").find("the fit did not converge"), std::string::npos)
            << rows[id].at("message");
    }
    EXPECT_EQ(rows["n"].at("status"), "failed");
    EXPECT_NE(rows["n"].at("message").find("at stride 1000000"), std::string::npos)
        << rows["n"].at("message");
}

// A row whose fields changed since it ran runs again on --resume, and the
// summary never keeps the values of its earlier fields; the other rows are
// left as they are.
TEST_F(Batch, ResumeRunsAgainARowWhoseFieldsChanged)
{
    const std::string head = "id,program,reference,moving,mask,options\n";
    const std::string b = "b,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,levels=2\n";
    ASSERT_TRUE(support::write_file(manifest, head + "a,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,,\n" + b));
    support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string header;
    EXPECT_NE(read_summary(outdir + "/summary.csv", &header)["a"]["dz"], "");
    const auto b_files = identities(outdir + "/b");

    // On these pairs no cell is as steep as 80 degrees: a fresh run fails.
    ASSERT_TRUE(support::write_file(
        manifest, head + "a,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,,slope_min=80 interp=nearest\n" + b));
    r = run_batch({"manifest=" + manifest, "outdir=" + outdir, "--resume"}, opt);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(support::count_of(r.out, "elevbatch: a: failed"), 1u) << r.out;
    EXPECT_EQ(support::count_of(r.out, "elevbatch: b:"), 0u) << r.out;
    std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
    EXPECT_EQ(rows["a"]["status"], "failed");
    EXPECT_NE(rows["a"]["message"].find("Not enough valid pixels"), std::string::npos) << rows["a"]["message"];
    for (const char *k : {"dz", "dx", "dy", "nmad_before", "nmad_after"})
        EXPECT_EQ(rows["a"][k], "") << k;
    EXPECT_FALSE(fs::exists(outdir + "/a/transform.txt"));
    check_ok_row(rows["b"], "elevalign", "p2");
    EXPECT_EQ(identities(outdir + "/b"), b_files);
}

// ---- two hosts ----

TEST_F(Batch, SpreadsTheRowsOverThisMachineAndAnSshHost)
{
    const std::string sshdir = support::make_temp_dir("batch_sshd");
    {
        local_sshd sshd(sshdir);
        if (!sshd.problem.empty()) {
            support::remove_tree(sshdir);
            GTEST_SKIP() << "no ssh host for the test: " << sshd.problem;
        }
        ASSERT_TRUE(support::write_file(dir + "/hosts", "1/:\n1/" + sshd.login + "\n"));
        const support::child_result r = run_batch(
            {"manifest=" + manifest, "outdir=" + outdir, "hosts=" + dir + "/hosts"}, opt);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(last_line(r.out), "elevbatch: 3 rows ok, 1 failed; summary in " + outdir + "/summary.csv")
            << r.out << r.err;
        check_batch_summary();
        std::map<std::string, int> per_host;
        for (const auto &e : joblog_entries(outdir))
            per_host[e.second]++;
        EXPECT_EQ(per_host.size(), 2u);
        EXPECT_GT(per_host[":"], 0);
        EXPECT_GT(per_host[sshd.login], 0);
    }
    support::remove_tree(sshdir);
}

// ---- the manifest ----

// Malformed rows, each reported with its line number (a valid row, line 2,
// comes first; case i is on line 3 + i).
const struct {
    const char *row, *message;
} MALFORMED[] = {
    {"q,elevshift,\"../in/p1_ref.tif\",../in/p1_mov.tif,,", "quoted fields are not supported"},
    {"u,elevfoo,r.tif,m.tif,,", "unknown program <elevfoo>"},
    {"x; touch canary,elevshift,r.tif,m.tif,,", "id <x; touch canary> is not a legal map name"},
    {".hidden,elevshift,r.tif,m.tif,,", "id <.hidden> is not a legal map name"},
    {"a,elevalign,r.tif,m.tif,,", "id <a> is also on line 2"},
    {"summary.csv,elevshift,r.tif,m.tif,,", "id <summary.csv> is the name of the summary file"},
    {"f5,elevshift,r.tif,m.tif,", "5 fields, expected 6"},
    {"f7,elevshift,r.tif,m.tif,,,", "7 fields, expected 6"},
    {"e,elevshift,,m.tif,,", "the reference is empty"},
    {"o1,elevshift,r.tif,m.tif,,tol", "option <tol> is not key=value"},
    {"o2,elevshift,r.tif,m.tif,,tol=", "option <tol=> is not key=value"},
    {"o3,elevshift,r.tif,m.tif,,tol=0.1 x;touch${IFS}canary", "option <x;touch${IFS}canary> is not key=value"},
    {"o4,elevshift,r.tif,m.tif,,levels=2", "<levels> is not an option of elevshift"},
    {"o5,elevalign,r.tif,m.tif,,iters=3", "<iters> is not an option of elevalign"},
    {"o6,elevshift,r.tif,m.tif,,output=x", "option <output> is set by elevbatch"},
    {"o7,elevalign,r.tif,m.tif,,report=x.json", "option <report> is set by elevbatch"},
    {"g1,elevshift,r.tif,m.tif,,-z", "<-z> is not a flag of elevshift"},
    {"g2,elevshift,r.tif,m.tif,,-kz", "<-z> is not a flag of elevshift"},
    {"g3,elevalign,r.tif,m.tif,,-k", "<-k> is not a flag of elevalign"},
    {"g4,elevshift,r.tif,m.tif,,--force", "<--force> is not a flag of elevshift"},
    {"g5,elevshift,r.tif,m.tif,,--plan", "flag <--plan> cannot be used in a batch row"},
    {"g6,elevalign,r.tif,m.tif,,--help", "flag <--help> cannot be used in a batch row"},
};

// Nothing ran: no row directory, no summary, no canary.
void expect_nothing_ran(const std::string &dir, const std::string &outdir)
{
    EXPECT_FALSE(fs::exists(outdir + "/summary.csv"));
    EXPECT_FALSE(fs::exists(outdir + "/.elevbatch/joblog"));
    EXPECT_FALSE(found_below(dir, "canary"));
}

TEST_F(Batch, ReportsEveryMalformedRowWithItsLineBeforeRunningAnything)
{
    std::string text = "id,program,reference,moving,mask,options\na,elevshift,r.tif,m.tif,,tol=0.1 -k --quiet\n";
    for (const auto &m : MALFORMED)
        text += std::string(m.row) + "\n";
    ASSERT_TRUE(support::write_file(manifest, text));
    support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    EXPECT_EQ(r.status, 1);
    int line = 3;
    for (const auto &m : MALFORMED) {
        const std::string expected = "manifest line " + std::to_string(line++) + ": " + m.message;
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
    }
    EXPECT_EQ(support::count_of(r.err, "manifest line 2:"), 0u) << r.err;
    EXPECT_EQ(support::count_of(r.err, "manifest line "), std::size(MALFORMED)) << r.err;
    expect_nothing_ran(dir, outdir);

    // Every fault of one line, not only its first.
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "a,elevshift,r.tif,m.tif,,\n"
                                              "a,elevshift,,m.tif,,levels=2 -z\n"
                                              ".b,elevfoo,r.tif,,,\n"));
    r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    EXPECT_EQ(r.status, 1);
    for (const char *m : {"manifest line 3: id <a> is also on line 2", "manifest line 3: the reference is empty",
                                 "manifest line 3: <levels> is not an option of elevshift",
                                 "manifest line 3: <-z> is not a flag of elevshift",
                                 "manifest line 4: id <.b> is not a legal map name",
                                 "manifest line 4: the moving surface is empty",
                                 "manifest line 4: unknown program <elevfoo>"})
        EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    expect_nothing_ran(dir, outdir);

    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,options\n"));
    r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("manifest line 1: the header must be id,program,reference,moving,mask,options"),
              std::string::npos)
        << r.err;
    expect_nothing_ran(dir, outdir);

    // A row's directory that elevbatch did not make is never emptied.
    ASSERT_TRUE(support::write_file(manifest, BATCH));
    fs::create_directories(outdir + "/b");
    ASSERT_TRUE(support::write_file(outdir + "/b/precious.txt", "keep"));
    r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("manifest line 3: directory " + outdir + "/b exists and was not made by elevbatch"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(support::read_file(outdir + "/b/precious.txt"), "keep");
    EXPECT_FALSE(fs::exists(outdir + "/a"));
    expect_nothing_ran(dir, outdir);
}

// Paths and option values full of shell syntax are only ever data: the
// rows run on files of those names and nothing they spell is executed.
TEST_F(Batch, FieldsAndPathsWithShellSyntaxAreOnlyData)
{
    const std::string odd = dir + "/in $(touch canary); touch canary & `touch canary` 'x";
    fs::create_directories(odd);
    fs::copy_file(*pairs + "/p1_ref.tif", odd + "/ref $(touch canary).tif");
    fs::copy_file(*pairs + "/p1_mov.tif", odd + "/mov; touch canary.tif");
    const std::string list = odd + "/batch; touch canary.csv";
    ASSERT_TRUE(support::write_file(
        list, "id,program,reference,moving,mask,options\n"
              "a,elevshift,ref $(touch canary).tif,mov; touch canary.tif,,\n"
              "b,elevalign,ref $(touch canary).tif,mov; touch canary.tif,,stats_out=s;touch${IFS}canary.txt\n"));
    const std::string out = dir + "/out put; touch canary $(touch canary)";
    const support::child_result r = run_batch({"manifest=" + list, "outdir=" + out}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(last_line(r.out), "elevbatch: 2 rows ok, 0 failed; summary in " + out + "/summary.csv");
    EXPECT_EQ(fs::read_symlink(out + "/a/moving.tif"), odd + "/mov; touch canary.tif");
    EXPECT_TRUE(fs::exists(out + "/b/s;touch${IFS}canary.txt"));
    EXPECT_FALSE(found_below(dir, "canary"));
}

// A transform file named in a row's options is found beside the manifest,
// like the row's rasters, and its values reach the row's run.
TEST_F(Batch, OptionFilesAreReadFromTheManifestsDirectory)
{
    ASSERT_TRUE(support::write_file(dir + "/lists/rigid.txt", "tx=1.5\nty=-2.25\ntz=0.75\nyaw=0\nroll=0\npitch=0\n"));
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "a,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,"
                                              "init_transform=rigid.txt max_iterations=0\n"));
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err << support::read_file(outdir + "/a/log.txt");
    for (const auto &[key, value] : std::map<std::string, double>{{"tx", 1.5}, {"ty", -2.25}, {"tz", 0.75}})
        EXPECT_EQ(std::atof(written_value(outdir + "/a/transform.txt", key).c_str()), value) << key;
}

// Copies GeoTIFF from to path with system srs ("3D": UTM 33N with
// ellipsoidal heights, which GDAL keeps in path.aux.xml beside it).
bool copy_with_system(const std::string &from, const std::string &path, const std::string &srs)
{
    GDALAllRegister();
    std::error_code ec;
    fs::copy_file(from, path, fs::copy_options::overwrite_existing, ec);
    OGRSpatialReferenceH s = OSRNewSpatialReference(NULL);
    if (srs == "3D") {
        OSRImportFromEPSG(s, 32633);
        OSRPromoteTo3D(s, NULL);
    } else {
        OSRSetFromUserInput(s, srs.c_str());
    }
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_Update);
    const bool ok = !ec && ds && GDALSetSpatialRef(ds, s) == CE_None;
    if (ds)
        GDALClose(ds);
    OSRDestroySpatialReference(s);
    return ok;
}

// Rows may name outlines as their mask and rasters that declare vertical
// references: row v's moving surface in EGM96 heights against a reference
// in ellipsoidal heights, its stable terrain a GeoJSON polygon over the
// whole grid, gets the geoid's height put onto its heights (the summary's
// vertical_change) and its planted dz back; row w, without vertical
// references, none.
TEST_F(Batch, RowsNameOutlinesAndVerticalReferences)
{
    if (!support::file_exists("/usr/share/proj/egm96_15.gtx") &&
        !support::file_exists("/usr/share/proj/us_nga_egm96_15.tif"))
        GTEST_SKIP() << "PROJ's EGM96 grid is not in /usr/share/proj (scripts/setup installs proj-data)";
    ASSERT_TRUE(copy_with_system(*pairs + "/p1_ref.tif", dir + "/in/v_ref.tif", "3D"));
    ASSERT_TRUE(copy_with_system(*pairs + "/p1_mov.tif", dir + "/in/v_mov.tif", "EPSG:32633+5773"));
    support::band ref;
    ASSERT_TRUE(support::read_band(*pairs + "/p1_ref.tif", &ref));
    const double w = ref.gt[0], n = ref.gt[3], e = w + ref.cols * ref.gt[1], so = n + ref.rows * ref.gt[5];
    char ring[512];
    snprintf(ring, sizeof ring, "[[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f],[%.3f,%.3f]]", w, so, e,
             so, e, n, w, n, w, so);
    ASSERT_TRUE(support::write_file(
        dir + "/in/all.geojson",
        std::string("{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":"
                    "{\"name\":\"urn:ogc:def:crs:EPSG::32633\"}},\"features\":[{\"type\":\"Feature\","
                    "\"properties\":{},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[") +
            ring + "]}}]}"));
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "v,elevshift,../in/v_ref.tif,../in/v_mov.tif,../in/all.geojson,\n"
                                              "w,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,,\n"));
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err << support::read_file(outdir + "/v/log.txt");
    std::string header;
    std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
    EXPECT_EQ(header, SUMMARY_HEADER);
    const double change = std::atof(rows["v"].at("vertical_change").c_str());
    EXPECT_GT(change, 30.0) << rows["v"].at("vertical_change");
    EXPECT_LT(change, 60.0);
    EXPECT_NEAR(std::atof(rows["v"].at("dz").c_str()) - change, 1.5, 0.1);
    EXPECT_NEAR(std::atof(rows["w"].at("dz").c_str()), 1.5, 0.1);
    EXPECT_EQ(rows["w"].at("vertical_change"), "");
    EXPECT_NE(support::read_file(outdir + "/v/log.txt").find("a cell is in when its centre lies"),
              std::string::npos);
}

// An elevshift row whose reference is points: the points file is found
// beside the manifest, the mask made on the moving surface's grid.
TEST_F(Batch, AnElevshiftRowMayTakePointsAsItsReference)
{
    support::band ref;
    ASSERT_TRUE(support::read_band(*pairs + "/p1_ref.tif", &ref));
    std::string csv = "x,y,z\n";
    char line[128];
    for (int c = 3; c < ref.cols - 3; c += 4)
        for (int r = 2; r < ref.rows - 2; r++) {
            const double z = ref.values[(size_t)r * ref.cols + c];
            if (ref.has_nodata && z == ref.nodata)
                continue;
            snprintf(line, sizeof line, "%.4f,%.4f,%.5f\n", ref.gt[0] + (c + 0.5) * ref.gt[1],
                     ref.gt[3] + (r + 0.5) * ref.gt[5], z);
            csv += line;
        }
    ASSERT_TRUE(support::write_file(dir + "/lists/pts.csv", csv));
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "a,elevshift,points=pts.csv,../in/p1_mov.tif,,"
                                              "points_crs=EPSG:32633\n"));
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err << support::read_file(outdir + "/a/log.txt");
    const nlohmann::json report =
        nlohmann::json::parse(support::read_file(outdir + "/a/report.json"), nullptr, false);
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(report["points"]["source"], dir + "/lists/pts.csv") << report.dump();
    std::map<std::string, double> truth;
    ASSERT_TRUE(support::read_keys(*pairs + "/p1_truth.txt", &truth));
    for (const char *k : {"dz", "dx", "dy"})
        EXPECT_NEAR(std::atof(written_value(outdir + "/a/transform.txt", k).c_str()), truth[k], 0.5)
            << k;
}

// ---- memory ----

const long long MiB = 1LL << 20;

// The plan of elevalign for the pair p2 with the given options, as the
// program prints it with --plan in a mapset of its own: its figures by key.
std::map<std::string, long long> elevalign_plan(const std::string &pairs, const std::string &dir,
                                                const std::vector<std::string> &options)
{
    const std::string bin = fs::path(ELEVBATCH).parent_path().string();
    const std::string mapset = dir + "/plan";
    fs::create_directories(mapset);
    for (const char *role : {"ref", "mov"})
        if (!fs::exists(mapset + "/" + role + ".tif"))
            fs::create_symlink(pairs + "/p2_" + role + ".tif", mapset + "/" + role + ".tif");
    support::child_options o;
    o.mapset = mapset;
    EXPECT_EQ(support::run_child({bin + "/hostgis-region", "raster=ref"}, o).status, 0);
    std::vector<std::string> argv = {bin + "/elevalign", "reference=ref", "source=mov", "output=aligned",
                                     "transform_out=transform.txt", "report=report.json"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--plan");
    const support::child_result r = support::run_child(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, long long> plan;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.find('=') != std::string::npos)
            plan[line.substr(0, line.find('='))] = std::atoll(line.c_str() + line.find('=') + 1);
    EXPECT_GT(plan["host"], 0) << r.out;
    EXPECT_GT(plan["least"], plan["host"]) << r.out;
    return plan;
}

// The report of the run of a row.
nlohmann::json row_report(const std::string &rowdir)
{
    nlohmann::json report = nlohmann::json::parse(support::read_file(rowdir + "/report.json"), nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "report.json of " << rowdir;
    return report.is_discarded() ? nlohmann::json::object() : report;
}

// Each row gets as memory= its share of what the batch may use on the
// machine: ELEVBATCH_MEMORY (below the free memory here) over the rows at
// once, less the host's part of the row's own plan, rounded down to MiB. A
// row whose options say memory= keeps it, above the share, and is given no
// second one.
TEST_F(Batch, EachRowGetsItsShareOfTheBatchMemoryUnlessItSetsMemoryItself)
{
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "s,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=1\n"
                                              "o,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=1 memory=500\n"));
    std::map<std::string, long long> plan = elevalign_plan(*pairs, dir, {"threads=1"});
    // Two bytes short of 40 MiB a row beside the host: 39 MiB each.
    const long long batch = 2 * (plan["host"] + 40 * MiB) - 2;
    ASSERT_GT(plan["room"], batch) << "the test gives the batch more memory than is free here";
    opt.env = {"ELEVBATCH_MEMORY=" + std::to_string(batch)};
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir, "jobs=2"}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string header;
    std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
    const struct {
        const char *id;
        long long memory;
    } cases[] = {{"s", 39}, {"o", 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        check_ok_row(rows[c.id], "elevalign", "p2");
        nlohmann::json report = row_report(outdir + "/" + c.id);
        EXPECT_EQ(report["options"]["memory"], c.memory);
        EXPECT_EQ(support::count_of(report["command"].dump(), "memory="), 1u) << report["command"];
    }
}

// A row's share is what it is given less the host's part of its own plan,
// which grows with the row's thread count: a row on more threads gets less
// for its arrays, so that the rows at once keep within the batch's memory.
TEST_F(Batch, ARowsShareLeavesTheHostsPartOfItsThreads)
{
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "one,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=1\n"
                                              "eight,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=8\n"));
    const long long one = elevalign_plan(*pairs, dir, {"threads=1"})["host"];
    const long long eight = elevalign_plan(*pairs, dir, {"threads=8"})["host"];
    ASSERT_GT(eight, one);
    // 40 MiB beside the host of the row on eight threads.
    const long long batch = 2 * (eight + 40 * MiB);
    opt.env = {"ELEVBATCH_MEMORY=" + std::to_string(batch)};
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir, "jobs=2"}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const struct {
        const char *id;
        long long memory;
    } cases[] = {{"one", (batch / 2 - one) >> 20}, {"eight", 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(row_report(outdir + "/" + c.id)["options"]["memory"], c.memory);
    }
}

// The processors of this machine, as the batch counts them.
long long processors()
{
    const support::child_result r = support::run_child({"/usr/bin/nproc"}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::atoll(r.out.c_str());
}

// A row fails at once when what it is given is below the least its run can
// go with, naming both figures: its share with the rows at once it is
// shared among (jobs=, else one per processor), or its own memory=. Until
// the row has run again, the summary says so, not that earlier outcome.
TEST_F(Batch, ARowGivenLessThanTheLeastItRunsWithFailsAtOnce)
{
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "s,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=1\n"
                                              "m,elevalign,../in/p2_ref.tif,../in/p2_mov.tif,,threads=1 memory=1\n"));
    std::map<std::string, long long> plan = elevalign_plan(*pairs, dir, {"threads=1"});
    const std::string least = std::to_string((plan["least"] - plan["host"] + MiB - 1) / MiB);
    ASSERT_GT(plan["least"] - plan["host"], 8 * MiB);
    const struct {
        std::string jobs;
        long long at_once;
    } cases[] = {{"jobs=3", 3}, {"", processors()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.jobs);
        // 8 MiB a row beside the host.
        opt.env = {"ELEVBATCH_MEMORY=" + std::to_string(c.at_once * (plan["host"] + 8 * MiB))};
        std::vector<std::string> args = {"manifest=" + manifest, "outdir=" + outdir};
        if (!c.jobs.empty())
            args.push_back(c.jobs);
        const support::child_result r = run_batch(args, opt);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string header;
        std::map<std::string, csv_row> rows = read_summary(outdir + "/summary.csv", &header);
        EXPECT_EQ(rows["s"]["message"], "The run needs at least " + least +
                                            " MiB of memory; its share of this machine is 8 MiB (jobs=" +
                                            std::to_string(c.at_once) + ")");
        EXPECT_EQ(rows["m"]["message"],
                  "The run needs at least " + least + " MiB of memory; its option memory=1 is below that");
        for (const char *id : {"s", "m"})
            EXPECT_FALSE(fs::exists(outdir + "/" + id + "/aligned.tif")) << id;
    }

    // Row s held while it brings its reference in, from a pipe that nothing
    // writes to until the summary has been read.
    const std::string held = dir + "/in/held";
    ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "s,elevalign,../in/held,../in/p2_mov.tif,,threads=1\n"));
    opt.env = {};
    const pid_t batch = support::start_child({ELEVBATCH, "manifest=" + manifest, "outdir=" + outdir}, opt,
                                             dir + "/batch.out", dir + "/batch.err");
    int writer = -1;
    for (int i = 0; i < 600 && writer < 0; i++) {
        writer = open(held.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            usleep(100000);
    }
    if (writer < 0)
        kill(batch, SIGTERM);
    ASSERT_GE(writer, 0) << "the row never read its reference";
    std::string header;
    EXPECT_EQ(read_summary(outdir + "/summary.csv", &header)["s"]["message"], "did not run");
    close(writer);
    int status = -1;
    waitpid(batch, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << support::read_file(dir + "/batch.out") << support::read_file(dir + "/batch.err");
    const std::string message = read_summary(outdir + "/summary.csv", &header)["s"]["message"];
    EXPECT_NE(message.find("GDAL cannot read input reference"), std::string::npos) << message;
}

// Rows carry the programs' flags; without ELEVBATCH_MEMORY a row's share
// comes from the free memory of the machine.
TEST_F(Batch, RowsCarryFlagsAndGetAShareOfTheFreeMemory)
{
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "k,elevshift,../in/p1_ref.tif,../in/p1_mov.tif,,-k --verbose\n"));
    const support::child_result r = run_batch({"manifest=" + manifest, "outdir=" + outdir}, opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string header;
    check_ok_row(read_summary(outdir + "/summary.csv", &header)["k"], "elevshift", "p1");
    for (const char *kept : {"aligned_slope.tif", "aligned_aspect.tif", "aligned_mask.tif"})
        EXPECT_TRUE(fs::exists(outdir + "/k/" + kept)) << kept;
    EXPECT_NE(support::read_file(outdir + "/k/log.txt").find("Clip threshold"), std::string::npos);
    nlohmann::json report = row_report(outdir + "/k");
    EXPECT_TRUE(report["options"]["memory"].is_number_integer() && report["options"]["memory"] > 0)
        << report["options"];
}

// ---- finding the programs ----

TEST_F(Batch, FindsTheProgramsBesideItsResolvedPathElseOnPath)
{
    // Fails when the options are read: elevshift has no key levels.
    ASSERT_TRUE(support::write_file(manifest, "id,program,reference,moving,mask,options\n"
                                              "a,elevshift,r.tif,m.tif,,levels=2\n"));
    fs::create_directories(dir + "/link");
    fs::create_directories(dir + "/alone");
    fs::create_symlink(ELEVBATCH, dir + "/link/elevbatch");
    fs::copy_file(ELEVBATCH, dir + "/alone/elevbatch");
    const std::string bin = fs::path(ELEVBATCH).parent_path().string();
    const std::string found = "<levels> is not an option of elevshift";
    const struct {
        std::string script, path, message;
    } cases[] = {
        {dir + "/link/elevbatch", "/usr/bin:/bin", found},
        {dir + "/alone/elevbatch", bin + ":/usr/bin:/bin", found},
        {dir + "/alone/elevbatch", "/usr/bin:/bin",
         "Cannot find elevshift beside " + dir + "/alone or on PATH"},
    };
    for (const auto &c : cases) {
        support::child_options o = opt;
        o.env = {"PATH=" + c.path};
        const support::child_result r =
            support::run_child({c.script, "manifest=" + manifest, "outdir=" + outdir}, o);
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << " PATH=" << c.path << "\n" << r.err;
    }
    expect_nothing_ran(dir, outdir);
}

} // namespace
