// Runs a fuzz target's entry point on every file of the directories named on
// the command line, as the test suite's replay of seeds and of inputs that
// once crashed.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The entry points change the working directory, so every input is read
// by its absolute path.
std::vector<std::string> inputs_of(const char *dir_name)
{
    std::vector<std::string> paths;
    char *dir_path = realpath(dir_name, NULL);
    if (!dir_path)
        return paths;
    std::vector<std::string> names;
    if (DIR *dir = opendir(dir_path)) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        paths.push_back(std::string(dir_path) + "/" + name);
    free(dir_path);
    return paths;
}

int main(int argc, char **argv)
{
    std::vector<std::string> paths;
    for (int a = 1; a < argc; a++) {
        const std::vector<std::string> more = inputs_of(argv[a]);
        paths.insert(paths.end(), more.begin(), more.end());
    }
    for (const std::string &path : paths) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        fprintf(stderr, "replay: %s\n", path.c_str());
        LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
    }
    fprintf(stderr, "replay: %zu inputs\n", paths.size());
    return paths.empty() ? 1 : 0;
}
