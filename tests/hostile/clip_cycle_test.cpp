// Skipping whole periods of repeating clip states lands on the state that
// running every fit would reach, whatever the lead-in and the period.
#include <gtest/gtest.h>

#include "nkcoreg.h"

namespace {

// State k of a sequence that enters a cycle of length period after lead_in
// states; the threshold field tells the states apart.
struct clip_state state_at(long long k, long long lead_in, long long period)
{
    const long long id = k < lead_in ? k : lead_in + (k - lead_in) % period;
    return {true, 0.0, 0.0, 0.0, (double)id};
}

TEST(ClipCycle, SkipsWholePeriodsOnly)
{
    const long long counts[] = {0, 1, 5, 999, 1000, 1001, 4096, 2147483647};
    for (long long lead_in : {0, 1, 3, 17})
        for (long long period : {1, 2, 3, 7, 64})
            for (long long iters : counts) {
                SCOPED_TRACE(testing::Message() << lead_in << " " << period << " " << iters);
                struct clip_cycle cycle = {{false, 0.0, 0.0, 0.0, 0.0}, false, 1, 0};
                long long k = 0; // index of the state the loop holds
                long long fits = 0;
                for (long long l = 0; l < iters; l++) {
                    fits++;
                    k++;
                    const struct clip_state next = state_at(k, lead_in, period);
                    const long long skip = cycles_to_skip(&cycle, &next, iters - (l + 1));
                    ASSERT_EQ(skip % period, 0);
                    l += skip;
                    k += skip;
                }
                EXPECT_EQ(state_at(k, lead_in, period).clip_threshold,
                          state_at(iters, lead_in, period).clip_threshold);
                EXPECT_LE(fits, iters < 2000 ? iters : 2000 + 2 * (lead_in + period));
            }
}

} // namespace
