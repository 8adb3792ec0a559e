/* The checks of the output paths and maps of a run, made before any work. */
#include "hg_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"
#include "hg_module.h"
#include "hg_maps.h"

/* ---- paths ---- */

static std::string canonical_directory(const std::string &dir)
{
    // With a NULL buffer realpath allocates the result itself, so it is freed below once the
    // string has its copy. A missing path and a path that is no directory both end as "", which
    // callers take to mean no directory.
    char *real = realpath(dir.c_str(), NULL);
    if (!real)
        return "";
    struct stat st;
    std::string result = (stat(real, &st) == 0 && S_ISDIR(st.st_mode)) ? real : "";
    free(real);
    return result;
}

/* Where a path leads: the canonical directory and the name in it, and for
 * an existing file its device, inode and type. Links, "..", and repeated
 * slashes are seen through, so two spellings of one file compare equal. */
struct path_id {
    std::string dir, name;
    int exists;
    // dev, ino and mode are set only when exists is 1, so test exists before reading them.
    dev_t dev;
    ino_t ino;
    mode_t mode;
};

/* 0 when the directory of the path is not an existing directory. */
static int identify_path(const char *path, struct path_id *id)
{
    struct stat st;
    // stat follows links, so a link to a device or directory reports the type of what it points
    // to.
    id->exists = stat(path, &st) == 0;
    std::string where = path;
    if (id->exists) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
        id->mode = st.st_mode;
        // Resolving the whole path makes dir and name those of the link's target: a link out.txt
        // to /data/dem.tif is identified as dem.tif in /data. A path that does not exist keeps its
        // own last name, and only its directory is resolved.
        if (char *real = realpath(path, NULL)) {
            where = real;
            free(real);
        }
    }
    id->dir = canonical_directory(hostgis_directory_of(where));
    id->name = hostgis_name_of(where);
    return !id->dir.empty();
}

// Two existing files are one when device and inode agree, so hard links under different names
// match too. Two that do not exist yet can only be compared by directory and name. An existing and
// a missing path never match.
static int same_file(const struct path_id *a, const struct path_id *b)
{
    if (a->exists && b->exists)
        return a->dev == b->dev && a->ino == b->ino;
    return !a->exists && !b->exists && a->dir == b->dir && a->name == b->name;
}

/* ---- the check of the output paths ---- */

/* The mapset directories of the search path, canonical. */
static std::vector<std::string> search_path_directories(void)
{
    // The current mapset comes first, whether or not ORVANE_PATH names it. A directory that cannot
    // be resolved leaves an empty entry, which in_search_path passes over.
    std::vector<std::string> dirs = {canonical_directory(G_mapset())};
    const char *list = getenv("ORVANE_PATH");
    std::string rest = list ? list : "";
    // Each turn cuts off the part before the next colon: "/a::/b" gives "/a", then an empty part
    // that is skipped, then "/b". Without a colon left, substr takes all that remains and rest
    // becomes empty, which ends the loop.
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!dir.empty())
            dirs.push_back(canonical_directory(dir));
    }
    return dirs;
}

static int in_search_path(const std::string &dir, const std::vector<std::string> &mapsets)
{
    // Without the test for an empty entry, a path whose directory could not be resolved would
    // match an unresolved mapset.
    for (const std::string &m : mapsets)
        if (!m.empty() && m == dir)
            return 1;
    return 0;
}

/* The map name when the file is NAME.tif in a mapset of the search path. */
static std::string map_name_of(const struct path_id *id, const std::vector<std::string> &mapsets)
{
    const std::string suffix = ".tif";
    const std::string &n = id->name;
    // The name must be longer than the suffix, so a file called just ".tif" is no map. For
    // "dem.tif", 7 characters, the last 4 are compared and the stem is "dem". The comparison is
    // case-sensitive: "dem.TIF" is no map here.
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix))
        return "";
    const std::string stem = n.substr(0, n.size() - suffix.size());
    return in_search_path(id->dir, mapsets) && hg_legal_map_name(stem.c_str()) ? stem : "";
}

// An option with the identity of the file it names; opt points into the option list and is not
// owned.
struct named_file {
    const struct Option *opt;
    struct path_id id;
};

/* The files of the answered input-map options that exist, and the answered
 * input-file options whose directory exists. */
static std::vector<named_file> input_files(void)
{
    std::vector<named_file> inputs;
    for (const struct Option *o = hg_first_option(); o; o = o->next) {
        if (!o->answer || (!hg_is_input_map_option(o) && o->role != STD_OPT_FILE_INPUT))
            continue;
        std::string path = o->answer;
        // Outlines are tested first, so that FILE:LAYER is cut down to the file itself before it
        // is identified. The string takes a copy because hg_outlines_file returns a buffer that
        // its next call on the thread overwrites.
        if (hg_is_input_map_option(o) && hg_names_outlines(o->answer)) {
            path = hg_outlines_file(o->answer);
        }
        else if (hg_is_input_map_option(o) && !hg_names_file(o->answer)) {
            // A bare map name has no path until the search finds its mapset. A map that is not
            // found has no file to protect and is left out.
            const char *mapset = G_find_raster2(o->answer, "");
            if (!mapset)
                continue;
            path = hostgis_map_path(mapset, o->answer);
        }
        named_file f = {o, path_id()};
        // The file itself need not exist: a missing input in an existing directory is kept, and
        // same_file can still match it by directory and name.
        if (identify_path(path.c_str(), &f.id))
            inputs.push_back(f);
    }
    return inputs;
}

/* A path that can be written: its directory exists and is writable, and
 * what is there already is a writable regular file. */
static void check_writable(const struct Option *o, const struct path_id *id)
{
    const char *path = o->answer;
    const std::string name = hostgis_name_of(path);
    if (name.empty() || name == "." || name == "..")
        G_fatal_error(_("Cannot write <%s> (option <%s>): not a file name"), path, o->key);
    // This comes before the access test below, which would otherwise ask about an empty path and
    // report a nameless directory.
    if (id->dir.empty())
        G_fatal_error(_("Cannot write <%s> (option <%s>): directory <%s> does not exist"), path,
                      o->key, hostgis_directory_of(path).c_str());
    if (id->exists && !S_ISREG(id->mode))
        G_fatal_error(_("Cannot write <%s> (option <%s>): it exists and is not a regular file "
                        "(a directory, a device or a pipe)"),
                      path, o->key);
    // Creating a file in a directory takes both write and search permission on it. An existing
    // file is held to this as well as to its own permission.
    if (access(id->dir.c_str(), W_OK | X_OK) != 0)
        G_fatal_error(_("Cannot write <%s> (option <%s>): directory <%s> is not writable"), path,
                      o->key, id->dir.c_str());
    if (id->exists && access(path, W_OK) != 0)
        G_fatal_error(_("Cannot write <%s> (option <%s>): the file is not writable"), path,
                      o->key);
}

/* A path that destroys nothing the run or the search path holds. */
static void check_harmless(const struct Option *o, const struct path_id *id,
                           const std::vector<named_file> &inputs,
                           const std::vector<named_file> &outputs,
                           const std::vector<std::string> &mapsets)
{
    const char *path = o->answer;
    for (const named_file &in : inputs) {
        if (!same_file(id, &in.id))
            continue;
        if (hg_is_input_map_option(in.opt))
            G_fatal_error(_("Option <%s>: <%s> is the file of input raster map <%s> (option "
                            "<%s>); a text output must not replace it. Choose another name."),
                          o->key, path, in.opt->answer, in.opt->key);
        G_fatal_error(_("Option <%s>: <%s> is the input file of option <%s>; a text output "
                        "must not replace it. Choose another name."),
                      o->key, path, in.opt->key);
    }
    // outputs holds only the options already passed, so each pair is compared once, when its later
    // member is checked.
    for (const named_file &out : outputs)
        if (same_file(id, &out.id))
            G_fatal_error(_("Options <%s> and <%s> name the same file <%s>. Choose different "
                            "names."),
                          out.opt->key, o->key, path);
    // This goes by directory and name alone, so NAME.tif in a mapset is refused even when no such
    // file exists yet.
    const std::string map = map_name_of(id, mapsets);
    if (!map.empty())
        G_fatal_error(_("Option <%s>: <%s> is the file of raster map <%s> in mapset <%s>; a "
                        "text output must not replace a map. Choose another name."),
                      o->key, path, map.c_str(), id->dir.c_str());
    // The region file and the files beside a map matter only inside a mapset; elsewhere the same
    // names are free to use.
    if (!in_search_path(id->dir, mapsets))
        return;
    if (id->name == HOSTGIS_REGION_FILE)
        G_fatal_error(_("Option <%s>: <%s> is the region file of mapset <%s>; a text output "
                        "must not replace it. Choose another name."),
                      o->key, path, id->dir.c_str());
    const std::string owner = hostgis_side_file_map(id->dir, id->name);
    if (!owner.empty())
        G_fatal_error(_("Option <%s>: <%s> is a file that GDAL reads with raster map <%s> in "
                        "mapset <%s>; a text output must not replace it. Choose another name."),
                      o->key, path, owner.c_str(), id->dir.c_str());
}

// Inputs and mapsets are gathered once and shared by the checks of all output options, while
// outputs grows as each one passes.
void hg_check_output_files(void)
{
    const std::vector<named_file> inputs = input_files();
    const std::vector<std::string> mapsets = search_path_directories();
    std::vector<named_file> outputs;
    for (const struct Option *o = hg_first_option(); o; o = o->next) {
        if (!o->answer || o->role != STD_OPT_FILE_OUTPUT)
            continue;
        named_file f = {o, path_id()};
        // The result can be ignored because check_writable refuses an empty directory with its own
        // message. It must therefore run before check_harmless, which relies on a resolved
        // directory.
        identify_path(o->answer, &f.id);
        check_writable(o, &f.id);
        check_harmless(o, &f.id, inputs, outputs, mapsets);
        // Added only after its own checks, or the path would be found to clash with itself.
        outputs.push_back(f);
    }
}

/* ---- the check of the output maps ---- */

void hg_check_output_map(const char *name)
{
    /* An illegal name is refused where the map is opened. */
    struct path_id id;
    if (!hg_legal_map_name(name) || !identify_path(hostgis_map_path(G_mapset(), name).c_str(), &id))
        return;
    // An input found in another mapset may share the output's name, since the files differ. Only
    // an input that leads to the very file to be written is refused.
    for (const named_file &in : input_files()) {
        if (!same_file(&id, &in.id))
            continue;
        if (hg_is_input_map_option(in.opt))
            G_fatal_error(_("Output raster map <%s> would replace the file of input raster map "
                            "<%s> (option <%s>). Choose another output name."),
                          name, in.opt->answer, in.opt->key);
        G_fatal_error(_("Output raster map <%s> would replace the input file <%s> of option "
                        "<%s>. Choose another output name."),
                      name, in.opt->answer, in.opt->key);
    }
}
