/*
 * Runs one adapter transaction under a semaphore shared by every object and process that uses
 * kSemaphoreName. SendTransaction locks it, has the subclass claim the interface, blocks every
 * signal of the calling thread, then sends the request and reads the answer, and undoes these
 * steps in reverse order. BlockSignal stores the thread's earlier mask in savedMask_ and
 * UnblockSignal reads it back, so the two must pair on the same thread and object. Release and
 * unlock run on every path, and a release failure is thrown ahead of a failed step.
 */
#include "ztk_core/device/usb_devices/zqusb/BaseZQUSB.h"

#include <pthread.h>

#include <exception>
#include <iostream>

#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

namespace ztk_core {

namespace {

// Each call returns the same instance, looked up by the fixed name.
BaseSemaphore& AdapterSemaphore()
{
    return *GetSemaphoreInstance(BaseZQUSB::kSemaphoreName);
}

}  // namespace

BaseZQUSB::BaseZQUSB(const std::string& deviceName, eCommunicationType type) : USBDevice(deviceName, type)
{
    if (AdapterSemaphore().Init(kSemaphoreName) > 1) {
        // The message is fixed; the object and the reason go on a line of their own.
        std::cerr << AdapterSemaphore().GetError() << std::endl;
        ZTK_THROW("Failed to init semaphore");
    }
}

BaseZQUSB::~BaseZQUSB()
{
    AdapterSemaphore().Unlink();
}

void BaseZQUSB::BlockSignal()
{
    sigfillset(&blockingSet_);
    // The earlier mask goes to savedMask_ so that UnblockSignal can tell which signals this call
    // newly blocked.
    int result = pthread_sigmask(SIG_BLOCK, &blockingSet_, &savedMask_);
    if (result != 0) {
        ZTK_THROW("Failed to fetch and change the signal mask of the calling thread, return code:" +
                  std::to_string(result));
    }
    ZTK_LOG_INFO("Signal blocked successfully");
}

void BaseZQUSB::UnblockSignal()
{
    // Every signal that was not blocked before the transaction.
    sigset_t unblock;
    sigfillset(&unblock);
    // Example: if SIGINT was already blocked before the transaction, it is dropped from unblock
    // and stays blocked; every other signal is released.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&savedMask_, signal) == 1) {
            sigdelset(&unblock, signal);
        }
    }
    int result = pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    if (result != 0) {
        ZTK_THROW("Failed to remove from the current set of blocked signals, return code:" + std::to_string(result));
    }
    ZTK_LOG_INFO("Signal unblocked successfully");
}

void BaseZQUSB::ReleaseTransaction()
{
    // The interface is released even when the mask cannot be restored.
    std::exception_ptr failure;
    try {
        UnblockSignal();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        ReleaseInterface();
    } catch (...) {
        // The first failure is the one rethrown; a later one is dropped.
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

int32_t BaseZQUSB::SendTransaction(BulkTransactionPacket& packet)
{
    BaseSemaphore& semaphore = AdapterSemaphore();
    if (semaphore.Lock() != 0) {
        ZTK_THROW("Failed to lock semaphore");
    }
    auto unlock = [&semaphore] {
        if (semaphore.Unlock() != 0) {
            ZTK_THROW("Failed to release semaphore");
        }
    };

    ZTK_LOG_INFO("Force USB file system to claim a specific interface");
    // A failed claim leaves only the semaphore to release.
    try {
        ClaimInterface();
    } catch (...) {
        unlock();
        throw;
    }

    // blocked selects the undo: the full one once signals were blocked, or the interface alone
    // when BlockSignal itself threw.
    bool blocked = false;
    bool failed = false;
    try {
        ZTK_LOG_INFO("Block signals to make transaction atomic");
        BlockSignal();
        blocked = true;
        ZTK_LOG_INFO("Send the request");
        SendRequest(packet);
        ZTK_LOG_INFO("Get the response");
        GetResponse(packet);
    } catch (const std::exception&) {
        // The step has logged its own message.
        failed = true;
    }
    ZTK_LOG_INFO(failed ? "Need to release the transaction in case of error" : "Release transaction");
    std::exception_ptr releaseFailure;
    try {
        if (blocked) {
            ReleaseTransaction();
        } else {
            ReleaseInterface();
        }
    } catch (...) {
        releaseFailure = std::current_exception();
    }
    // The semaphore is released after the interface, so the next holder never finds the interface
    // still claimed by this one.
    unlock();
    if (releaseFailure) {
        std::rethrow_exception(releaseFailure);
    }
    // A failed step surfaces as one generic exception, and only when the release went through.
    if (failed) {
        ZTK_THROW("Failed to send ZQUSB transaction");
    }
    return 0;
}

}  // namespace ztk_core
