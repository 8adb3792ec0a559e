/* Files of the reporting library that appear whole or not at all. */
#ifndef REPORT_ATOMIC_FILE_H
#define REPORT_ATOMIC_FILE_H

#include <stddef.h>

#include <string>

/* Creates a new temporary file in the directory of path; returns its
 * descriptor and its name in tmp, or -1 with errno set. */
int atomic_file_create(const char *path, std::string *tmp);

/* Writes all n bytes; 0, or -1 with errno set. */
int atomic_file_write(int fd, const char *data, size_t n);

/* Gives the temporary file the mode a newly created file would get, flushes
 * it to disk, closes it and renames it to path. On failure removes it and
 * returns -1 with errno set; 0 on success. */
int atomic_file_commit(int fd, const std::string &tmp, const char *path);

/* Closes and removes the temporary file, keeping errno. */
void atomic_file_abandon(int fd, const std::string &tmp);

#endif
