/* Files of the reporting library that appear whole or not at all. */
#ifndef REPORT_ATOMIC_FILE_H
#define REPORT_ATOMIC_FILE_H

#include <stddef.h>

/* Writes all n bytes to fd; 0, or -1 with errno set. */
int atomic_file_write(int fd, const char *data, size_t n);

/* Replaces path with what fill writes into a new temporary file in the same
 * directory (given both as a descriptor and by name); fill returns 0, or -1
 * with errno set. The file is flushed to disk before the rename. On failure
 * the temporary file is removed, path is left as it was and -1 is returned
 * with errno set; 0 on success. */
int atomic_file_replace(const char *path, int (*fill)(int fd, const char *tmp, const void *data),
                        const void *data);

#endif
