/* A small module that exercises the parser and the raster writer from the
 * command line, as a real module would. It checks its output file like the
 * programs do, then prints each answer as key=value on stdout and the keys
 * given on the command line after "given="; with out= it writes a Float32 map of value x in the saved
 * region (incompressible values with -r): rows= of them only (a short map),
 * and with -d it is killed before closing the map; a complete map is read
 * back, and the threads of the process are printed. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "hg_files.h"
#include "gis.h"
#include "raster.h"
#include "hg_load.h"

/* The threads of this process, as the kernel counts them: the ones GDAL
 * started to encode blocks stay alive until the process ends. */
static void print_process_threads(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (strncmp(line, "Threads:", 8) == 0)
            printf("process_threads=%d\n", atoi(line + 8));
    if (status)
        fclose(status);
}

int main(int argc, char *argv[])
{
    G_gisinit(argv[0]);
    struct GModule *module = G_define_module();
    G_add_keyword("probe");
    G_add_keyword("testing");
    module->label = "Probe module label.";
    module->description = "Probe module description.";

    struct Option *in = G_define_standard_option(STD_OPT_RASTER_INPUT);
    in->key = "in";
    in->required = NO;
    struct Option *out = G_define_standard_option(STD_OPT_RASTER_OUTPUT);
    out->key = "out";
    out->required = NO;
    struct Option *need = G_define_option();
    need->key = "need";
    need->type = TYPE_STRING;
    need->required = YES;
    need->description = "A required text";
    struct Option *n = G_define_option();
    n->key = "n";
    n->type = TYPE_INTEGER;
    n->answer = "3";
    n->description = "An integer";
    struct Option *x = G_define_option();
    x->key = "x";
    x->type = TYPE_DOUBLE;
    x->answer = "2.5";
    x->description = "A number";
    struct Option *mode = G_define_option();
    mode->key = "mode";
    mode->options = "fast,exact";
    mode->answer = "fast";
    mode->description = "A choice";
    struct Option *count = G_define_option();
    count->key = "count";
    count->type = TYPE_INTEGER;
    count->options = "1-";
    count->answer = "1";
    count->description = "A count";
    struct Option *angle = G_define_option();
    angle->key = "angle";
    angle->type = TYPE_DOUBLE;
    angle->options = "-90-90";
    angle->answer = "0";
    angle->description = "An angle";
    struct Option *file = G_define_standard_option(STD_OPT_FILE_OUTPUT);
    file->key = "file";
    struct Option *src = G_define_standard_option(STD_OPT_FILE_INPUT);
    src->key = "src";
    struct Option *threads = G_define_standard_option(STD_OPT_THREADS);
    struct Option *rows = G_define_option();
    rows->key = "rows";
    rows->type = TYPE_INTEGER;
    rows->description = "Rows to write (default: all)";
    struct Flag *f = G_define_flag();
    f->key = 'f';
    f->description = "A flag";
    struct Flag *noisy = G_define_flag();
    noisy->key = 'r';
    noisy->description = "Write incompressible values instead of x";
    struct Flag *die = G_define_flag();
    die->key = 'd';
    die->description = "Die before closing the map";

    if (G_parser(argc, argv))
        return 1;
    hg_check_output_files();
    for (struct Option *o : {in, out, need, n, x, mode, file, src})
        printf("%s=%s\n", o->key, o->answer ? o->answer : "(none)");
    printf("given=");
    for (struct Option *o : {in, out, need, n, x, mode, file, src, threads, rows})
        if (o->given)
            printf("%s,", o->key);
    printf("\n");
    printf("f=%d overwrite=%d threads=%d\n", f->answer ? 1 : 0, G_get_overwrite(),
           G_set_omp_num_threads(threads));
    G_message("a message");
    G_verbose_message("a verbose message");
    G_warning("a warning");
    fflush(stdout);

    if (out->answer) {
        int fd = Rast_open_new(out->answer, RASTER_FLOAT32);
        float *row = Rast_allocate_f_buf();
        int nrows = rows->answer ? atoi(rows->answer) : Rast_window_rows();
        for (int c = 0; c < Rast_window_cols(); c++)
            row[c] = (float)atof(x->answer);
        unsigned state = 12345;
        for (int r = 0; r < nrows; r++) {
            for (int c = 0; noisy->answer && c < Rast_window_cols(); c++) {
                state = state * 1103515245u + 12345u;
                row[c] = (float)(state >> 8);
            }
            Rast_put_row(fd, row, RASTER_FLOAT32);
        }
        if (die->answer)
            raise(SIGKILL);
        Rast_close(fd);
        struct History h;
        Rast_short_history(out->answer, "raster", &h);
        Rast_command_history(&h);
        Rast_write_history(out->answer, &h);
        G_free(row);
        G_free(hg_load_map_d(out->answer));
        print_process_threads();
    }
    return 0;
}
