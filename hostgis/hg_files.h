/* Text files of a run: the check of the output paths given on the command
 * line, text files that replace their final name whole or not at all, and
 * small key=value files read with limits. */
#ifndef HOSTGIS_HG_FILES_H
#define HOSTGIS_HG_FILES_H

#include <stdio.h>

#include "gis.h"

/* Largest key=value file read, in bytes. */
#define HG_KEY_FILE_MAX ((long)1 << 20)

/* Walks the declared options after G_parser and ends the run with a fatal
 * error when the path of an answered output-file option cannot be written
 * (missing or unwritable directory, an existing file that is not a
 * writable regular file) or would destroy something the run needs: a map
 * file of the search path, the region file of a mapset of the search path,
 * a file that GDAL reads beside a map of the search path (NAME.tif.aux.xml,
 * NAME.tfw and the like), the file of an input map, an input file, or the
 * path of another output file. Call it before any map is read. */
void hg_check_output_files(void);

/* Starts writing text file PATH: the stream writes a new temporary file of
 * the same directory, which every way out of the process removes (an exit,
 * a fatal error, an abort, an uncaught exception, a terminating signal).
 * NULL (errno set) when it cannot be created; PATH is untouched. */
FILE *hg_begin_text_file(const char *path);

/* Completes a stream of hg_begin_text_file: every write, the flush, the
 * sync and the close are checked, then the temporary file replaces PATH.
 * 0 when PATH has received everything written (another writer of PATH may
 * replace it at once: the last one wins); -1 otherwise, and then PATH is as
 * it was and the temporary file is gone. The stream is closed either way. */
int hg_commit_text_file(FILE *fp);

/* Closes a stream of hg_begin_text_file and removes its temporary file. */
void hg_discard_text_file(FILE *fp);

/* A file that a library writes for the run under a name of the run's
 * choosing, before the run moves it into place or removes it: every way out
 * of the process removes PATH, as it removes the temporary files of maps
 * and text files, until hg_forget_temporary_file(PATH). */
void hg_note_temporary_file(const char *path);
void hg_forget_temporary_file(const char *path);

/* Ends the run with a fatal error when a text file of it was not written:
 * hg_begin_text_file gave NULL, hg_commit_text_file failed or the file was
 * discarded. The message names those files, and what the run did put in
 * place (every map closed, every text file committed). Call it after the
 * last output of a run, so that a status of 0 means every output asked for
 * was written. */
void hg_require_outputs_written(void);

/* Ends the run with a fatal error when the file of new map NAME of the
 * current mapset is the file of an answered input-map option or an
 * input-file option (by what the names lead to, not by how they are
 * spelt), whatever the overwrite setting. Call it before any map is read,
 * for every map the run writes. */
void hg_check_output_map(const char *name);

/* A key to look for in a key=value file. */
struct hg_key_value {
    const char *key;
    double value; /* set when found */
    int found;    /* nonzero once a line gave the key */
};

/* Reads a file of key=value lines: a leading UTF-8 byte-order mark is
 * skipped, lines starting with '#' are comments, a line counts when it
 * matches "%63[^=]=%lf" with a key that is exactly one of those asked for,
 * and a key given again replaces its value. Returns how many of the keys
 * were found, or -1 (errno set) when the file cannot be opened or read.
 * Ends the run with a fatal error when PATH is not a regular file, is
 * larger than HG_KEY_FILE_MAX bytes, or gives a key a value that is not
 * finite; nothing is read from anything but a regular file. */
int hg_read_key_values(const char *path, struct hg_key_value *keys, int count);

#endif
