#pragma once

// The process that serves the shared-file mailbox "/ztk_vorla_com": it maps
// the file and, for each request a client posts (flag 1), reads or writes
// the word of its device model's CR space and clears the flag. Started as a
// child process of the test; it sees the test's mounts and root.

#include <sys/types.h>

#include <memory>

#include "tests/sim/device/DeviceModel.h"

namespace ztk_sim::platform {

class MailboxPeer {
public:
    explicit MailboxPeer(std::shared_ptr<DeviceModel> device);
    ~MailboxPeer();
    MailboxPeer(const MailboxPeer&) = delete;
    MailboxPeer& operator=(const MailboxPeer&) = delete;

    // Forks the server; returns once it has the mailbox mapped.
    void Start();
    // Faults: from now on the server leaves requests unanswered, or answers
    // them again. Clients in this process are told (ZTK_TEST_VORLA_WAIT_MS)
    // to give a stalled server up at once and to wait for an answering one
    // however long it takes.
    void Stall(bool stalled);
    // Requests served so far.
    int Served() const;

private:
    struct Control;

    std::shared_ptr<DeviceModel> device_;
    Control* control_ = nullptr; // shared with the server
    pid_t pid_ = -1;
};

}  // namespace ztk_sim::platform
