// The commands of the README's "Using the programs" and of the guide's
// "Chaining the programs" (docs/guide.md), run in the order a newcomer
// types them, in one mapset holding maps of the names they use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "readme_block.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string SAMPLEPAIR = SAMPLEPAIR_BIN;
const std::string ELEVBATCH = ELEVBATCH_PATH;

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Readme, UsageAndChainingCommandsRunInOrder)
{
    const std::pair<const std::string *, const char *> markers[] = {
        {&README_FILE, "## Using the programs"},
        {&GUIDE_FILE, "## Chaining the programs"},
        {&GUIDE_FILE, "With `max_iterations=0`"}};
    std::string script = "set -euo pipefail\n";
    for (const auto &[file, m] : markers) {
        const std::string block = readme_block(*file, m);
        ASSERT_FALSE(block.empty()) << "no code block after " << m << " in " << *file;
        script += block + "\n";
    }
    const std::string dir = support::make_temp_dir("readme_usage");
    support::child_result r = support::run_child(
        {SAMPLEPAIR, "dir=" + dir, "prefix=p", "rows=40", "cols=50", "res=10", "seed=5", "dx=3", "dy=-2", "dz=1"},
        {});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[from, to] : {std::pair<const char *, const char *>{"p_ref", "lidar_dsm"},
                                   {"p_mov", "sfm_dsm"}, {"p_mask", "stable"}})
        fs::rename(dir + "/" + from + ".tif", dir + "/" + to + ".tif");
    fs::copy_file(dir + "/sfm_dsm.tif", dir + "/sfm_other.tif");

    support::child_options opt;
    opt.cwd = dir;
    opt.env = {"PATH=" + fs::path(ELEVBATCH).parent_path().string() + ":/usr/bin:/bin"};
    r = support::run_child({"/bin/bash", "-c", replaced(script, "/path/to/mapset", dir)}, opt);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    for (const char *map : {"sfm_coreg", "sfm_again", "sfm_aligned", "sfm_shifted", "sfm_chained",
                            "sfm_other_aligned"})
        EXPECT_TRUE(support::file_exists(dir + "/" + map + ".tif")) << map;
    support::remove_tree(dir);
}

// The README's quick start holds the two commands a newcomer runs, and the
// pages it sends the reader to exist.
TEST(Readme, QuickStartAndThePagesItLeadsTo)
{
    const std::string text = support::read_file(README_FILE);
    const std::string quick = readme_block(README_FILE, "## Quick start");
    EXPECT_NE(quick.find("scripts/demo "), std::string::npos) << quick;
    EXPECT_NE(quick.find("scripts/test "), std::string::npos) << quick;
    for (const char *page : {"guide.md", "reference.md", "internals.md"}) {
        EXPECT_NE(text.find(std::string("(docs/") + page), std::string::npos) << page;
        EXPECT_TRUE(support::file_exists(std::string(DOCS_DIR) + "/" + page)) << page;
    }
}

} // namespace
