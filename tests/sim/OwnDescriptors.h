#pragma once

// Serving threads with a descriptor table of their own.

#include <sched.h>
#include <unistd.h>

#include <climits>

namespace ztk_sim {

// Gives the calling thread (and the threads it starts from now on) a
// descriptor table of its own holding only the standard streams and the one
// descriptor it serves. A simulator's threads come and go with the load,
// and the C library opens files on their behalf (a new thread's first
// allocation may read the number of processors): in the shared table those
// would show up, at random moments, among the descriptors of the code under
// test. Nothing of the tests' own stays referenced from here either, so
// closing a file in a test still releases it. Call it before the thread
// starts serving, while the thread that started it waits.
inline void KeepOnlyDescriptor(int served)
{
    if (unshare(CLONE_FILES) != 0) {
        return; // served from the shared table, as before
    }
    if (served > STDERR_FILENO + 1) {
        close_range(STDERR_FILENO + 1, static_cast<unsigned>(served) - 1, 0);
    }
    close_range(static_cast<unsigned>(served) + 1, UINT_MAX, 0);
}

}  // namespace ztk_sim
