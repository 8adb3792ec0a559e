/* The keys a mistyped option key was probably meant to be. */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gis.h"
#include "internal.h"
#include "hg_module.h"
#include "parser_internal.h"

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
std::string hostgis_keys_near(const std::string &key)
{
    std::vector<std::pair<size_t, const char *>> near;
    const size_t most_edits = key.size() < 4 ? 1 : 2;
    for (struct Option *o = hg_first_option(); o; o = o->next) {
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
