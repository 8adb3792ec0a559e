/* Scratch directories for the writers' tests: what a directory holds, and a
 * full file system. */
#ifndef REPORT_TEST_SCRATCH_H
#define REPORT_TEST_SCRATCH_H

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

/* Mounts a 16 KiB file system on dir holding the file name with text and a
 * filler that takes every page left; false when it cannot be mounted
 * (mounting needs root). */
inline bool mount_full_file_system(const std::string &dir, const std::string &name,
                                   const std::string &text)
{
    if (geteuid() != 0 ||
        system(("mount -t tmpfs -o size=16k tmpfs '" + dir + "' 2>/dev/null").c_str()) != 0)
        return false;
    std::ofstream(dir + "/" + name) << text;
    std::ofstream(dir + "/filler") << std::string(3 * 4096, 'x');
    return true;
}

#endif
