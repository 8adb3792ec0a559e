/* Module declaration and the command-line parser. */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gis.h"
#include "internal.h"
#include "hg_module.h"
#include "hg_maps.h"

static struct GModule module_record;
static const char *plan_description;
static std::vector<std::string> keywords;
static struct Option *first_option, *last_option;
static struct Flag *first_flag, *last_flag;

struct Option *hg_first_option(void) { return first_option; }
struct Flag *hg_first_flag(void) { return first_flag; }

struct GModule *G_define_module(void) { return &module_record; }

void hg_describe_plan(const char *description) { plan_description = description; }

void G_add_keyword(const char *keyword) { keywords.push_back(keyword); }

struct Option *G_define_option(void)
{
    struct Option *opt = (struct Option *)G_calloc(1, sizeof *opt);
    opt->type = TYPE_STRING;
    opt->required = NO;
    if (last_option)
        last_option->next = opt;
    else
        first_option = opt;
    last_option = opt;
    return opt;
}

struct Option *G_define_standard_option(int role)
{
    struct Option *opt = G_define_option();
    opt->role = role;
    switch (role) {
    case STD_OPT_RASTER_INPUT:
        opt->key = "input";
        opt->required = YES;
        opt->description = _("Name of input raster map");
        break;
    case STD_OPT_RASTER_OUTPUT:
        opt->key = "output";
        opt->required = YES;
        opt->description = _("Name for output raster map");
        break;
    case STD_OPT_FILE_INPUT:
        opt->key = "input";
        opt->description = _("Name of input file");
        break;
    case STD_OPT_FILE_OUTPUT:
        opt->key = "output";
        opt->description = _("Name for output file");
        break;
    case STD_OPT_THREADS:
        opt->key = "threads";
        opt->type = TYPE_INTEGER;
        opt->answer = "0";
        opt->description =
            _("Number of threads (0 = all processors, negative = all but that many)");
        break;
    case STD_OPT_MEMORY:
        opt->key = "memory";
        opt->type = TYPE_INTEGER;
        opt->description =
            _("The most the run's own arrays may hold in memory at once, in MiB, beside what the "
              "host holds to read and write maps; a run of more holds them in work files in "
              "TMPDIR (default: what is available now)");
        break;
    default:
        G_fatal_error(_("Unknown standard option role %d"), role);
    }
    return opt;
}

struct Option *hg_define_standard_option_as(int role, const char *key, const char *description)
{
    struct Option *opt = G_define_standard_option(role);
    opt->key = key;
    opt->description = description;
    return opt;
}

struct Option *hg_define_value_option(const char *key, int type, const char *answer,
                                     const char *description)
{
    struct Option *opt = G_define_option();
    opt->key = key;
    opt->type = type;
    opt->required = NO;
    opt->answer = answer;
    opt->description = description;
    return opt;
}

struct Flag *G_define_flag(void)
{
    struct Flag *flag = (struct Flag *)G_calloc(1, sizeof *flag);
    if (last_flag)
        last_flag->next = flag;
    else
        first_flag = flag;
    last_flag = flag;
    return flag;
}

static const char *type_name(int type)
{
    switch (type) {
    case TYPE_INTEGER:
        return "integer";
    case TYPE_DOUBLE:
        return "float";
    default:
        return "string";
    }
}

/* A numeric option's allowed values may be a range instead of a list:
 * "LOW-HIGH", or "LOW-" for no upper bound; LOW may be negative. */
struct value_range {
    double low, high;
};

static int option_range(const struct Option *o, struct value_range *range)
{
    if ((o->type != TYPE_INTEGER && o->type != TYPE_DOUBLE) || !o->options ||
        strchr(o->options, ','))
        return 0;
    char *end;
    range->low = strtod(o->options, &end);
    if (end == o->options || *end != '-')
        return 0;
    const char *high = end + 1;
    range->high = INFINITY;
    if (!*high)
        return 1;
    range->high = strtod(high, &end);
    return end != high && *end == '\0';
}

static std::string describe_range(const struct value_range &range)
{
    char text[128];
    if (isinf(range.high))
        snprintf(text, sizeof text, _("at least %.17g"), range.low);
    else
        snprintf(text, sizeof text, _("from %.17g to %.17g"), range.low, range.high);
    return text;
}

static const char *value_hint(const struct Option *opt)
{
    if (opt->role == STD_OPT_RASTER_INPUT || opt->role == STD_OPT_RASTER_OUTPUT)
        return "name";
    if (opt->role == STD_OPT_FILE_INPUT || opt->role == STD_OPT_FILE_OUTPUT)
        return "file";
    return type_name(opt->type);
}

static void print_usage_line(FILE *out)
{
    fprintf(out, "%s", hostgis_program_name());
    if (first_flag) {
        fprintf(out, " [-");
        for (struct Flag *f = first_flag; f; f = f->next)
            fputc(f->key, out);
        fprintf(out, "]");
    }
    for (struct Option *o = first_option; o; o = o->next)
        fprintf(out, o->required ? " %s=%s" : " [%s=%s]", o->key, value_hint(o));
    fprintf(out, " [--overwrite] [--plan] [--verbose] [--quiet] [--help]\n");
}

static void print_help(void)
{
    FILE *out = stdout;
    if (module_record.label)
        fprintf(out, "%s\n", module_record.label);
    if (module_record.description)
        fprintf(out, "%s\n", module_record.description);
    if (!keywords.empty()) {
        fprintf(out, "%s ", _("Keywords:"));
        for (size_t i = 0; i < keywords.size(); i++)
            fprintf(out, i ? ", %s" : "%s", keywords[i].c_str());
        fputc('\n', out);
    }
    fprintf(out, "\n%s\n  ", _("Usage:"));
    print_usage_line(out);
    if (first_flag) {
        fprintf(out, "\n%s\n", _("Flags:"));
        for (struct Flag *f = first_flag; f; f = f->next)
            fprintf(out, "  -%c   %s\n", f->key, f->description ? f->description : "");
    }
    fprintf(out, "\n%s\n", _("Parameters:"));
    for (struct Option *o = first_option; o; o = o->next) {
        fprintf(out, "  %s=%s   %s\n", o->key, value_hint(o), o->description ? o->description : "");
        fprintf(out, "      %s: %s, %s", _("type"), type_name(o->type),
                o->required ? _("required") : _("optional"));
        if (o->answer)
            fprintf(out, ", %s: %s", _("default"), o->answer);
        struct value_range range;
        if (option_range(o, &range))
            fprintf(out, ", %s: %s", _("range"), describe_range(range).c_str());
        else if (o->options)
            fprintf(out, ", %s: %s", _("options"), o->options);
        fputc('\n', out);
    }
    fprintf(out, "\n%s\n", _("Global flags:"));
    fprintf(out, "  --overwrite   %s\n", _("Allow output files to overwrite existing files"));
    fprintf(out, "  --plan        %s\n",
            plan_description ? plan_description
                             : _("Print the memory the run needs and the memory available, "
                                 "whether it runs in memory, in work files or not at all, and "
                                 "stop before reading any map (status 1 when it would be "
                                 "refused)"));
    fprintf(out, "  --verbose     %s\n", _("Verbose module output"));
    fprintf(out, "  --quiet       %s\n", _("Quiet module output"));
    fprintf(out, "  --help        %s\n", _("Print usage summary"));
    fflush(out);
}

/* Prints the reason a command line is refused and a usage hint; the
 * parser's caller then ends the program with a failure status. */
static int refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int refuse(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    hostgis_show_error("%s", text);
    fprintf(stderr, "%s ", _("Usage:"));
    print_usage_line(stderr);
    fprintf(stderr, _("Run '%s --help' for details.\n"), hostgis_program_name());
    fflush(stderr);
    return -1;
}

static struct Option *find_option(const char *key, size_t len)
{
    for (struct Option *o = first_option; o; o = o->next)
        if (strlen(o->key) == len && strncmp(o->key, key, len) == 0)
            return o;
    return NULL;
}

static size_t edit_distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            const size_t replace = diagonal + (a[i - 1] != b[j - 1]);
            row[j] = std::min(std::min(row[j - 1] + 1, above + 1), replace);
            diagonal = above;
        }
    }
    return row[b.size()];
}

/* The declared keys a mistyped key was probably meant to be: those a few
 * edits away, and those that hold it whole or that it holds (mask for
 * stable_mask), nearest first, at most three; "" when none is near. */
static std::string keys_near(const std::string &key)
{
    std::vector<std::pair<size_t, const char *>> near;
    const size_t most_edits = key.size() < 4 ? 1 : 2;
    for (struct Option *o = first_option; o; o = o->next) {
        const std::string other = o->key;
        const size_t edits = edit_distance(key, other);
        const bool within = key.size() >= 3 && other.size() >= 3 &&
                            (other.find(key) != std::string::npos ||
                             key.find(other) != std::string::npos);
        if (edits <= most_edits || within)
            near.push_back({edits, o->key});
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    const size_t shown = near.size() < 3 ? near.size() : 3;
    std::string text;
    for (size_t k = 0; k < shown; k++)
        text += std::string(k == 0 ? "" : k + 1 == shown ? _(" or ") : ", ") + near[k].second + "=";
    return text;
}

static int refuse_unknown_option(const std::string &key)
{
    const std::string near = keys_near(key);
    if (near.empty())
        return refuse(_("Unknown option <%s>"), key.c_str());
    return refuse(_("Unknown option <%s>: did you mean %s?"), key.c_str(), near.c_str());
}

static struct Flag *find_flag(char key)
{
    for (struct Flag *f = first_flag; f; f = f->next)
        if (f->key == key)
            return f;
    return NULL;
}

static int is_whole_number(const char *s)
{
    errno = 0;
    char *end;
    long v = strtol(s, &end, 10);
    return end != s && *end == '\0' && errno == 0 && v >= -2147483647L - 1 && v <= 2147483647L;
}

/* A whole number beyond the range of the whole numbers options take:
 * memory= calls it too large, a figure users give in MiB where a larger
 * unit would serve. */
static int is_out_of_range(const char *s)
{
    errno = 0;
    char *end;
    const long long v = strtoll(s, &end, 10);
    return end != s && *end == '\0' && (errno == ERANGE || v < INT_MIN || v > INT_MAX);
}

static int is_finite_number(const char *s)
{
    errno = 0;
    char *end;
    double v = strtod(s, &end);
    return end != s && *end == '\0' && isfinite(v);
}

static int is_allowed(const char *value, const char *allowed)
{
    std::string list = allowed;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(start, end - start, value) == 0 && strlen(value) == end - start)
            return 1;
        start = end + 1;
    }
    return 0;
}

static int check_answer(const struct Option *o)
{
    const char *v = o->answer;
    if (o->role == STD_OPT_MEMORY && is_out_of_range(v) && v[0] != '-')
        return refuse(_("Option <%s>: '%s' is too large: at most %d (MiB)"), o->key, v, INT_MAX);
    if (o->type == TYPE_INTEGER && !is_whole_number(v))
        return refuse(_("Option <%s>: '%s' is not a whole number"), o->key, v);
    if (o->type == TYPE_DOUBLE && !is_finite_number(v))
        return refuse(_("Option <%s>: '%s' is not a finite number"), o->key, v);
    struct value_range range;
    if (option_range(o, &range)) {
        const double value = strtod(v, NULL);
        if (value < range.low || value > range.high)
            return refuse(_("Option <%s>: %s is out of range: it must be %s"), o->key, v,
                          describe_range(range).c_str());
    }
    else if (o->options && !is_allowed(v, o->options))
        return refuse(_("Option <%s>: '%s' is not one of: %s"), o->key, v, o->options);
    if ((o->role == STD_OPT_RASTER_INPUT || o->role == STD_OPT_RASTER_OUTPUT) &&
        !hg_legal_map_name(v))
        return refuse(_("Option <%s>: <%s> is not a legal map name (1 to 200 letters, "
                        "digits, '_', '-', '.', not starting with '.')"),
                      o->key, v);
    if (o->role == STD_OPT_RASTER_OUTPUT && !G_get_overwrite() &&
        G_find_raster2(v, G_mapset()))
        return refuse(_("Option <%s>: raster map <%s> already exists. To overwrite, use "
                        "the --overwrite flag"),
                      o->key, v);
    return 0;
}

static int take_global_flag(const char *arg, int *help)
{
    if (strcmp(arg, "--help") == 0)
        *help = 1;
    else if (strcmp(arg, "--overwrite") == 0)
        hostgis_set_overwrite(1);
    else if (strcmp(arg, "--plan") == 0)
        hostgis_set_plan_only(1);
    else if (strcmp(arg, "--verbose") == 0)
        hostgis_set_verbosity(2);
    else if (strcmp(arg, "--quiet") == 0)
        hostgis_set_verbosity(0);
    else
        return refuse(_("Unknown flag <%s>"), arg);
    return 0;
}

static int take_flags(const char *arg)
{
    if (!arg[1])
        return refuse(_("Unknown argument <%s>"), arg);
    for (const char *c = arg + 1; *c; c++) {
        struct Flag *f = find_flag(*c);
        if (!f)
            return refuse(_("Unknown flag <-%c>"), *c);
        f->answer = 1;
    }
    return 0;
}

static int take_option(const char *arg, std::vector<struct Option *> &given)
{
    const char *eq = strchr(arg, '=');
    if (!eq || eq == arg)
        return refuse(_("Unknown argument <%s>"), arg);
    struct Option *o = find_option(arg, (size_t)(eq - arg));
    if (!o)
        return refuse_unknown_option(std::string(arg, (size_t)(eq - arg)));
    for (struct Option *g : given)
        if (g == o)
            return refuse(_("Option <%s> given more than once"), o->key);
    if (!eq[1])
        return refuse(_("Option <%s> has an empty value"), o->key);
    o->answer = eq + 1;
    o->given = 1;
    given.push_back(o);
    return 0;
}

int G_parser(int argc, char **argv)
{
    hostgis_record_command_line(argc, argv);
    int help = 0;
    std::vector<struct Option *> given;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        int status;
        if (strncmp(arg, "--", 2) == 0)
            status = take_global_flag(arg, &help);
        else if (arg[0] == '-' && !strchr(arg, '='))
            status = take_flags(arg);
        else
            status = take_option(arg, given);
        if (status)
            return status;
    }
    if (help) {
        print_help();
        hostgis_exit(EXIT_SUCCESS);
    }
    for (struct Option *o = first_option; o; o = o->next) {
        if (!o->answer) {
            if (o->required)
                return refuse(_("Required option <%s> not set (%s)"), o->key,
                              o->description ? o->description : "");
            continue;
        }
        if (check_answer(o))
            return -1;
    }
    hostgis_note_run_begun();
    return 0;
}

void hostgis_reset_interface(void)
{
    for (struct Option *o = first_option; o;) {
        struct Option *next = o->next;
        G_free(o);
        o = next;
    }
    for (struct Flag *f = first_flag; f;) {
        struct Flag *next = f->next;
        G_free(f);
        f = next;
    }
    first_option = last_option = NULL;
    first_flag = last_flag = NULL;
    keywords.clear();
    module_record = GModule();
    plan_description = NULL;
    hostgis_set_overwrite(0);
    hostgis_set_plan_only(0);
    hostgis_set_verbosity(1);
    hostgis_forget_outputs();
}
