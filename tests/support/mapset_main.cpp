/*
 * Runs the tests with both environment variables naming one mapset directory. Only the process
 * that made the directory deletes it: a re-run that finds the name in its environment returns
 * before the removal.
 */
#include "mapset_main.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "gis.h"
#include "support.h"

static std::string mapset_dir;
const std::string &support::test_mapset() { return mapset_dir; }

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    /* Death tests re-run this program: they share the parent's mapset. */
    const char *inherited = getenv("HOSTGIS_TEST_MAPSET");
    mapset_dir = inherited ? inherited : support::make_temp_dir("hostgis_test");
    setenv("HOSTGIS_TEST_MAPSET", mapset_dir.c_str(), 1);
    setenv("ORVANE_MAPSET", mapset_dir.c_str(), 1);
    G_gisinit("hostgis_tests");
    int status = RUN_ALL_TESTS();
    if (inherited)
        return status;
    std::string cleanup = "rm -rf '" + mapset_dir + "'";
    // A failed removal turns a pass into a failure but keeps an earlier status.
    if (system(cleanup.c_str()) != 0)
        status = status ? status : 1;
    return status;
}
