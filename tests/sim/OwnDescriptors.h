#pragma once

// Serving threads with a descriptor table of their own.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

// ThreadSanitizer keeps its descriptor bookkeeping by number for the whole
// process: one number in use in two tables reads to it as a race. Under it
// the serving threads keep the shared table (no test run under it counts
// descriptors).
#if defined(__SANITIZE_THREAD__)
#define ZTK_SIM_SHARED_DESCRIPTORS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZTK_SIM_SHARED_DESCRIPTORS 1
#endif
#endif

namespace ztk_sim {

// Gives the calling thread (and the threads it starts from now on) a
// descriptor table of its own holding only the standard streams and the
// descriptors it serves. A simulator's threads come and go with the load,
// and the C library opens files on their behalf (a new thread's first
// allocation may read the number of processors): in the shared table those
// would show up, at random moments, among the descriptors of the code under
// test. Nothing of the tests' own stays referenced from here either, so
// closing a file in a test still releases it. Call it before the thread
// starts serving, while the thread that started it waits. A thread that
// cannot have its own table stops the run: serving from the shared one
// would make every test that counts descriptors fail at random.
inline void KeepOnlyDescriptors([[maybe_unused]] std::initializer_list<int> served)
{
#ifndef ZTK_SIM_SHARED_DESCRIPTORS
    if (unshare(CLONE_FILES) != 0) {
        perror("simulator: a descriptor table of its own (unshare CLONE_FILES)");
        abort();
    }
    std::vector<int> kept(served);
    std::sort(kept.begin(), kept.end());
    unsigned first = STDERR_FILENO + 1;
    for (int fd : kept) {
        const auto number = static_cast<unsigned>(fd);
        if (number > first) {
            close_range(first, number - 1, 0);
        }
        first = std::max(first, number + 1);
    }
    close_range(first, UINT_MAX, 0);
#endif
}

}  // namespace ztk_sim
