/* Names in a directory, to show that a write left no temporary file. */
#ifndef REPORT_TEST_LISTING_H
#define REPORT_TEST_LISTING_H

#include <dirent.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

#endif
