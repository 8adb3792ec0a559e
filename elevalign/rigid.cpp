/* The rigid transform: rotation about the region centre at height 0 (yaw,
 * then roll and pitch with six degrees of freedom), translation, and the
 * wrapping of its angles. */
#include <math.h>

#include "icp_internal.h"

static const double PI = 3.141592653589793;
static const double TWO_PI = 6.283185307179586;
/* Beyond this many turns the step-by-step wrap would take long (or never
 * end, for huge or infinite angles), so a remainder reduces the angle first. */
static const double STEPWISE_WRAP_LIMIT = 16 * TWO_PI;

void rotation_trig_of(const struct rigid_params *params, struct rotation_trig *trig)
{
    trig->cos_yaw = cos(params->yaw);
    trig->sin_yaw = sin(params->yaw);
    trig->cos_roll = cos(params->roll);
    trig->sin_roll = sin(params->roll);
    trig->cos_pitch = cos(params->pitch);
    trig->sin_pitch = sin(params->pitch);
}

void rot_apply_xy(const struct rigid_params *params, int dof, double cx, double cy,
                  double x, double y, double z, double *X, double *Y, double *Z)
{
    struct rotation_trig trig;
    rotation_trig_of(params, &trig);
    rot_apply_trig(params, &trig, dof, cx, cy, x, y, z, X, Y, Z);
}

/* Into [-pi, pi]; an infinite angle becomes NaN, a NaN stays NaN. */
double wrap_angle(double angle)
{
    if (fabs(angle) > STEPWISE_WRAP_LIMIT)
        angle = fmod(angle, TWO_PI);
    while (angle > PI)
        angle -= TWO_PI;
    while (angle < -PI)
        angle += TWO_PI;
    return angle;
}

void clamp_angles(struct rigid_params *params)
{
    params->yaw = wrap_angle(params->yaw);
    params->roll = wrap_angle(params->roll);
    params->pitch = wrap_angle(params->pitch);
}
