#define FUSE_USE_VERSION 314
#include "tests/sim/fuse/FuseLoop.h"

#include <fuse3/fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "tests/sim/OwnDescriptors.h"

namespace ztk_sim {

FuseLoop::FuseLoop(const fuse_lowlevel_ops& operations, void* userdata, const std::string& fsName,
                   const std::string& mountPoint)
{
    std::string option = "fsname=" + fsName;
    const char* argv[] = {"ztk_sim", "-o", option.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &operations, sizeof(operations), userdata);
    fuse_opt_free_args(&args);
    if (session_ == nullptr || fuse_session_mount(session_, mountPoint.c_str()) != 0) {
        if (session_ != nullptr) {
            fuse_session_destroy(session_);
            session_ = nullptr;
        }
        throw std::runtime_error("cannot mount the simulated " + fsName + " on " + mountPoint);
    }
    fuse_session* served = session_;
    auto separated = std::make_shared<std::promise<void>>();
    std::future<void> ready = separated->get_future();
    // The loop serves from a descriptor table of its own (see OwnDescriptors.h).
    loop_ = std::thread([served, separated] {
        KeepOnlyDescriptors({fuse_session_fd(served)});
        separated->set_value();
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_session_loop_mt(served, config);
        fuse_loop_cfg_destroy(config);
    });
    // Until the loop has its own table, whatever is opened here would be
    // copied into it and held there.
    ready.wait();
    root_ = open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // libfuse reads the environment whenever it starts a serving thread. One
    // request answered here (statfs always reaches the file system) has it
    // start them now, while the test waits, rather than beside a test's
    // later setenv, which would pull the environment from under it.
    struct statfs counts {};
    fstatfs(root_, &counts);
}

FuseLoop::~FuseLoop()
{
    Stop();
}

void FuseLoop::Stop()
{
    if (session_ == nullptr) {
        return;
    }
    // The serving threads see the end only when a request arrives, so a
    // look at the root brings one; it reaches the file system even where
    // it is also mounted elsewhere (a bind of it, a copy a later sandbox
    // made of its directory). The session drops that request: the look
    // returns when the unmount ends the connection.
    fuse_session_exit(session_);
    std::thread look;
    if (root_ >= 0) {
        look = std::thread([root = root_] {
            struct stat st {};
            fstat(root, &st);
        });
    } else {
        fuse_session_unmount(session_);
    }
    if (loop_.joinable()) {
        loop_.join();
    }
    if (look.joinable()) {
        fuse_session_unmount(session_);
        look.join();
    }
    if (root_ >= 0) {
        close(root_);
        root_ = -1;
    }
    fuse_session_destroy(session_);
    session_ = nullptr;
}

}  // namespace ztk_sim
