/* What the parser's sources share: the checks of an answer, the
 * refusal of a command line, the help and the keys near a mistyped one. */
#ifndef HOSTGIS_PARSER_INTERNAL_H
#define HOSTGIS_PARSER_INTERNAL_H

#include <string>
#include <vector>

#include "gis.h"

/* The module's record, the keywords it declared, and the description of
 * --plan it gave (NULL for the host's own). */
const struct GModule *hostgis_module(void);
const std::vector<std::string> &hostgis_module_keywords(void);
const char *hostgis_plan_description(void);

/* A numeric option's allowed values may be a range instead of a list:
 * "LOW-HIGH", or "LOW-" for no upper bound; LOW may be negative. */
struct value_range {
    double low, high;
};

/* Whether option o's allowed values are a range, put in range. */
int hostgis_option_range(const struct Option *o, struct value_range *range);
std::string hostgis_describe_range(const struct value_range &range);

/* Refuses option o's answer when it is not one the option takes;
 * returns what hostgis_refuse returns, 0 when the answer is taken. */
int hostgis_check_answer(const struct Option *o);

/* Prints the reason a command line is refused and a usage hint; the
 * parser's caller then ends the program with a failure status. */
int hostgis_refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The help of --help, on the standard output. */
void hostgis_print_help(void);

/* The declared keys a mistyped key was probably meant to be, as a
 * phrase ("a=, b= or c="); "" when none is near. */
std::string hostgis_keys_near(const std::string &key);

#endif
