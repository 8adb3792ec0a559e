// Temporary directories and whole-file reads for the elevshift tests.
#ifndef ELEVSHIFT_TEST_FILES_H
#define ELEVSHIFT_TEST_FILES_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// A fresh directory for one test, removed with everything in it.
class TempDirTest : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/elevshift-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path_of(const std::string &name) const { return dir + "/" + name; }
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#endif
