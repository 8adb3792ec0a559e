/* The solve: the outer passes of the model the terrain can tell, the
 * intervals of their last fit and their floor, and the fallback to dz
 * alone when the noise of the reference's slopes hides the shift. */
#include <math.h>
#include <omp.h>
#include <string.h>

#include "nkcoreg.h"

void report_solution(bool converged, int max_iter, double dz, double dx,
                     double dy)
{
    if (converged)
        G_message(_("Converged transform: dz=%.6f dx=%.6f dy=%.6f"), dz, dx, dy);
    else
        G_warning(_("Did not converge within %d passes; using last estimate: dz=%.6f dx=%.6f dy=%.6f"),
                  max_iter, dz, dx, dy);
}

/* The passes of one model from the transform in dz, dx, dy, with the
 * residuals measured there: how many added an increment, whether the last
 * converged, and that last fit. false when a pass ran out of stable
 * cells. */
static bool run_passes(const struct nk_inputs *in, const struct solve_work *work,
                       const struct solve_settings *set, struct solve_outcome *outcome,
                       double *dz, double *dx, double *dy, struct pass_fit *fit)
{
    outcome->passes = 0;
    outcome->converged = false;
    for (int k = 0; k < set->max_iter; k++) {
        const enum pass_result result =
            run_outer_pass(in, work, set, outcome->model, k, dz, dx, dy, fit);
        if (result == PASS_EXHAUSTED)
            return false;
        outcome->passes = k + 1;
        if (result == PASS_CONVERGED) {
            outcome->converged = true;
            break;
        }
    }
    return true;
}

static void estimate_intervals(const struct nk_inputs *in, const struct solve_settings *set,
                               const struct solve_work *work, const struct pass_fit *fit,
                               double dz, double dx, double dy, struct solve_outcome *outcome)
{
    /* the last fit's residuals were measured before its increment */
    const struct warp_state warp = {in->moving, dz - fit->a, dx - fit->b, dy - fit->c,
                                    pass_warp_method(set->interp)};
    estimate_uncertainty(in->stable, work->residual, fit, outcome->model, in->grid, &warp,
                         omp_get_max_threads(), &outcome->uncertainty);
    outcome->has_uncertainty = true;
}

static void add_measured_floor(const struct nk_inputs *in, const struct solve_settings *set,
                               enum fit_model model, double dz, double dx, double dy,
                               struct fit_uncertainty *u)
{
    double floor[3];
    if (!u->available || !measure_floor(in, set, model, dz, dx, dy, u, floor))
        return;
    for (int i = 0; i < u->n; i++)
        add_floor(u, i, floor[i]);
}

struct solve_outcome solve_transform(const struct nk_inputs *in,
                                     const struct solve_settings *set, double *residual,
                                     double *dz, double *dx, double *dy)
{
    struct solve_work work;
    begin_solve(in, residual, &work);
    struct solve_outcome outcome;
    memset(&outcome, 0, sizeof outcome);
    outcome.model = choose_fit_model(in->stable);
    struct pass_fit fit;
    bool fitted = run_passes(in, &work, set, &outcome, dz, dx, dy, &fit);
    if (fitted)
        estimate_intervals(in, set, &work, &fit, *dz, *dx, *dy, &outcome);
    if (fitted && outcome.model == FIT_FULL && !shift_told(&outcome.uncertainty.fit)) {
        /* what the noise lets the fits see of the terrain cannot tell the
         * shift: it is held, and dz solved alone from the start */
        warn_untold_shift(&outcome.uncertainty.fit);
        outcome.model = FIT_DZ_ONLY;
        outcome.has_uncertainty = false;
        *dz = *dx = *dy = 0.0;
        begin_solve(in, residual, &work);
        fitted = run_passes(in, &work, set, &outcome, dz, dx, dy, &fit);
        if (fitted)
            estimate_intervals(in, set, &work, &fit, *dz, *dx, *dy, &outcome);
    }
    report_solution(outcome.converged, set->max_iter, *dz, *dx, *dy);
    if (fitted && outcome.model == FIT_DZ_ONLY)
        allow_for_held_shift(in->stable, in->grid, &outcome.uncertainty.fit);
    if (fitted)
        add_measured_floor(in, set, outcome.model, *dz, *dx, *dy, &outcome.uncertainty.fit);
    return outcome;
}
