/* The one place where the stand-in MAD library finds the fabric of the
 * process that loaded it. */
#include "tests/sim/mad/mad_host.h"

#include <stdatomic.h>

static _Atomic(const struct ztk_sim_mad_host_calls*) host_calls;

void ztk_sim_mad_set_host(const struct ztk_sim_mad_host_calls* calls)
{
    atomic_store(&host_calls, calls);
}

const struct ztk_sim_mad_host_calls* ztk_sim_mad_host(void)
{
    return atomic_load(&host_calls);
}
