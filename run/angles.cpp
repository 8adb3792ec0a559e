/* Angle conversions. */
#include "run.h"

// Converts angles between degrees and radians, 180 degrees being PI.
static const double PI = 3.141592653589793;

double deg2rad(double degrees)
{
    return (PI * degrees) / 180.0;
}

double rad2deg(double radians)
{
    return (180.0 * radians) / PI;
}
