/* Writing the figure: PLplot draws the page as a PNG into a stream of
 * its own that hands every byte on to the host's text file, which is
 * committed only when the PNG is complete and discarded on any error,
 * PLplot's own included. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <plplot.h>

#include "hg_files.h"
#include "gis.h"
#include "report.h"
#include "figure_internal.h"

#define PAGE_WIDTH 1800
#define PAGE_HEIGHT 1200

/* PLplot closes the stream it draws into when it ends, so it gets a stream
 * of its own that hands every byte on to the host's file: the host then
 * commits that file, and any error in writing it, after PLplot is done.
 * The sink keeps the first and the last bytes, which tell a PNG that cairo
 * finished from one cut short. */
struct png_sink {
    FILE *file; /* the host's stream; NULL once it is abandoned */
    unsigned char head[8], tail[12];
    uint64_t bytes;
    int error; /* errno of the first write that failed */
};

static void keep_ends(struct png_sink *s, const char *data, size_t n)
{
    for (size_t i = 0; i < n && s->bytes + i < sizeof s->head; i++)
        s->head[s->bytes + i] = (unsigned char)data[i];
    const size_t t = sizeof s->tail;
    if (n >= t) {
        memcpy(s->tail, data + n - t, t);
    }
    else {
        memmove(s->tail, s->tail + n, t - n);
        memcpy(s->tail + t - n, data, n);
    }
    s->bytes += n;
}

static ssize_t sink_write(void *cookie, const char *data, size_t n)
{
    struct png_sink *s = (struct png_sink *)cookie;
    if (!s->file || fwrite(data, 1, n, s->file) != n) {
        if (!s->error)
            s->error = s->file ? errno : EIO;
        return 0;
    }
    keep_ends(s, data, n);
    return (ssize_t)n;
}

static int sink_close(void *) { return 0; }

static int is_complete_png(const struct png_sink *s)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char end_chunk[12] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return s->bytes >= sizeof signature + sizeof end_chunk &&
           memcmp(s->head, signature, sizeof signature) == 0 &&
           memcmp(s->tail, end_chunk, sizeof end_chunk) == 0;
}

/* PLplot ends the process on an error of its own; the temporary file must
 * not outlive it. */
static struct png_sink *plotting;
static int on_plot_error(const char *)
{
    FILE *file = plotting->file;
    plotting->file = NULL;
    hg_discard_text_file(file);
    return 1;
}

static void plot_to_stream(FILE *stream, const struct dh_figure *fig)
{
    plsexit(on_plot_error);
    plsdev("pngcairo");
    plsfile(stream);
    plspage(0.0, 0.0, PAGE_WIDTH, PAGE_HEIGHT, 0, 0);
    set_inks();
    set_diverging_scale();
    plinit();
    plschr(0.0, TEXT_SCALE);
    draw_page(fig);
    plend();
    plsexit(NULL);
}

/* Draws the figure into the host's file fp; 0 when cairo finished it. */
static int draw_into(FILE *fp, const struct dh_figure *fig)
{
    struct png_sink sink = {fp, {0}, {0}, 0, 0};
    cookie_io_functions_t io = {NULL, sink_write, NULL, sink_close};
    FILE *stream = fopencookie(&sink, "w", io);
    if (!stream)
        return -1;
    /* Nothing waits in this stream: every byte is in the host's file
     * whenever PLplot returns. */
    setvbuf(stream, NULL, _IONBF, 0);
    plotting = &sink;
    plot_to_stream(stream, fig);
    plotting = NULL;
    if (is_complete_png(&sink))
        return 0;
    errno = sink.error ? sink.error : EIO;
    return -1;
}

int report_write_figure(const char *path, const struct dh_figure *fig)
{
    FILE *fp = hg_begin_text_file(path);
    if (fp) {
        if (draw_into(fp, fig) == 0) {
            if (hg_commit_text_file(fp) == 0)
                return 0;
        }
        else {
            const int err = errno;
            hg_discard_text_file(fp);
            errno = err;
        }
    }
    G_warning(_("Cannot write the figure <%s>: %s"), path, strerror(errno));
    return -1;
}
