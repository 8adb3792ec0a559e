// The main of a suite whose tests call the host library in process: they
// all run in one throw-away mapset, made before the first test and removed
// after the last.
#ifndef TESTS_MAPSET_MAIN_H
#define TESTS_MAPSET_MAIN_H

#include <string>

namespace support {

// The mapset of the running suite.
const std::string &test_mapset();

} // namespace support

#endif
