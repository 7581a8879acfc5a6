#pragma once

#include <grp.h>
#include <unistd.h>

#include <functional>

#include "tests/support/MountSandbox.h"

namespace ztk_test {

// The unprivileged user the tests play the other local user with.
constexpr uid_t kAnotherUser = 65534;

// Runs body as that user in a forked child (in the caller's mount namespace,
// so it sees the sandbox) and returns its exit status; 98 when the switch
// failed.
inline int RunAsAnotherUser(const std::function<int()>& body)
{
    return RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kAnotherUser) != 0 || setuid(kAnotherUser) != 0) {
            return 98;
        }
        return body();
    });
}

}  // namespace ztk_test
