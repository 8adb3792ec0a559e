// Temporary directories and whole-file reads for the elevshift tests, on the
// shared test support.
#ifndef ELEVSHIFT_TEST_FILES_H
#define ELEVSHIFT_TEST_FILES_H

#include <string>

#include <gtest/gtest.h>

#include "support.h"

// A fresh directory for one test, removed with everything in it.
class TempDirTest : public testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = support::make_temp_dir("elevshift-test"); }
    void TearDown() override { support::remove_tree(dir); }
    std::string path_of(const std::string &name) const { return dir + "/" + name; }
};

inline std::string slurp(const std::string &path) { return support::read_file(path); }

#endif
