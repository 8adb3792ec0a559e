// elevshift's transform-file reader on arbitrary file contents.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "harness.h"
#include "nkio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = harness_store_input("t.txt", data, size);
    harness_run([&] {
        double dz = 0.0, dx = 0.0, dy = 0.0;
        read_nk_transform(path.c_str(), &dz, &dx, &dy);
        // Whatever the file holds, a value that gets through is finite.
        if (!isfinite(dz) || !isfinite(dx) || !isfinite(dy))
            abort();
        return 0;
    });
    return 0;
}
