/* Parts of the record that a run fills beyond the figures of its stable
 * terrain, as JSON: the record's own, set before it is written. */
#ifndef REPORT_RECORD_PART_H
#define REPORT_RECORD_PART_H

#include <nlohmann/json.hpp>

#include "report.h"

/* The part of the record under key (one of the record's keys). */
nlohmann::ordered_json &report_record_part(const char *key);

/* The figures of a set of dh values as the record gives them. */
nlohmann::ordered_json report_stats_json(const struct dh_stats *s);

#endif
