#pragma once

// A FUSE file system mounted and served on threads of the calling process
// until Stop (or destruction).

#include <string>
#include <thread>

struct fuse_session;
struct fuse_lowlevel_ops;

namespace ztk_sim {

class FuseLoop {
public:
    // Mounts a session of the low-level operations (each request carries
    // userdata) over mountPoint, which must exist. Throws when it cannot.
    FuseLoop(const fuse_lowlevel_ops& operations, void* userdata, const std::string& fsName,
             const std::string& mountPoint);
    ~FuseLoop();
    FuseLoop(const FuseLoop&) = delete;
    FuseLoop& operator=(const FuseLoop&) = delete;

    void Stop();

private:
    fuse_session* session_ = nullptr;
    int root_ = -1; // the mounted root, reached whatever covers its path later
    std::thread loop_;
};

}  // namespace ztk_sim
