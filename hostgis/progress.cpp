/* Percentage of a long phase on a terminal. */
#include <stdio.h>
#include <unistd.h>

#include "gis.h"

#define PROGRESS_STEP 5

/* Last step printed in the current phase, -1 before the first. */
static int last_step = -1;

static int progress_step(int64_t done, int64_t total)
{
    if (total <= 0 || done >= total)
        return 100;
    if (done <= 0)
        return 0;
    return (int)(done * 100 / total) / PROGRESS_STEP * PROGRESS_STEP;
}

void G_progress(int64_t done, int64_t total)
{
    int step = progress_step(done, total);
    if (step == last_step)
        return;
    if (step < last_step)
        last_step = -1; /* a new phase */
    if (step == 0) {
        last_step = 0;
        return;
    }
    last_step = step;
    if (G_verbose() < 1 || !isatty(STDERR_FILENO))
        return;
    fprintf(stderr, "\r%3d%%%s", step, step == 100 ? "\n" : "");
    fflush(stderr);
}
