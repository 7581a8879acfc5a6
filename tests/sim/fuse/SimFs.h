#pragma once

// A small file system of directories, links and files whose reads, writes
// and requests (ioctls) are answered by code, served over FUSE. Parts of the
// tree are mounted over the system's own paths (a PCI function directory
// under /sys/bus/pci/devices, say) inside a test's mount sandbox; the tree
// may grow while it is mounted. Requests are served on threads of the
// process that mounts it, so the usual rule holds: a program of the same
// process must close a file before it unmaps pages of it that it wrote.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/fuse/FuseLoop.h"

namespace ztk_sim {

// What the reads and writes of one file do. Called from the serving threads.
class SimFile {
public:
    virtual ~SimFile() = default;
    virtual uint64_t Size() = 0;
    // Permission bits.
    virtual uint32_t Mode() { return 0644; }
    // The file that serves an open with these flags; null: this one.
    virtual std::shared_ptr<SimFile> OpenedAs(int /*flags*/) { return nullptr; }
    // Served through the page cache, so that it can be mapped; otherwise every
    // read and write reaches the file as the program made it.
    virtual bool Cached() { return false; }
    // The bytes at offset (fewer at the end): 0, or -errno.
    virtual int Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes) = 0;
    // The number of bytes taken, or -errno.
    virtual int Write(uint64_t, const uint8_t*, size_t) { return -EACCES; }
    // Requests, as a device driver takes them: the size of the record that
    // request cmd copies from the caller and back, whatever size its number
    // carries; 0 for no such request (ENOTTY), or -errno to fail it before
    // the record is read.
    virtual int IoctlRecordSize(uint32_t /*cmd*/) { return 0; }
    // Serves request cmd on its record: the answer, or -errno.
    virtual int Ioctl(uint32_t /*cmd*/, uint8_t* /*record*/) { return -ENOTTY; }
};

// A text file whose text is made anew for every read.
class TextFile : public SimFile {
public:
    explicit TextFile(std::function<std::string()> text) : text_(std::move(text)) {}
    explicit TextFile(std::string text) : text_([text] { return text; }) {}
    uint64_t Size() override { return text_().size(); }
    int Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes) override;

private:
    std::function<std::string()> text_;
};

class SimFs {
public:
    SimFs();
    ~SimFs();
    SimFs(const SimFs&) = delete;
    SimFs& operator=(const SimFs&) = delete;

    // Paths are relative to the tree's root ("sys/bus/pci/devices/..."); the
    // directories above an entry are made as needed.
    void AddDirectory(const std::string& path);
    void AddFile(const std::string& path, std::shared_ptr<SimFile> file);
    // A symbolic link whose target is asked for at every look.
    void AddLink(const std::string& path, std::function<std::string()> target);

    // Serves the directory at path over mountPoint until Unmount. The caller
    // makes the mount point and tells its sandbox to adopt the mount.
    void Mount(const std::string& path, const std::string& mountPoint);
    void Unmount();

    // The requests served so far (looks, attributes, links, directory reads,
    // opens and releases, reads, writes and ioctls): what the programs' file
    // system calls cost here. A release comes after the close that caused it.
    uint64_t RequestCount() const { return requestCount_.load(); }
    // How often the file at path was opened, or the directory at path read
    // from its start; 0 for no such entry.
    uint64_t Reads(const std::string& path) const;

private:
    enum class Kind { kDirectory, kFile, kLink };
    struct Node {
        std::string name;
        Kind kind = Kind::kDirectory;
        std::map<std::string, size_t> children;
        std::shared_ptr<SimFile> file;
        std::function<std::string()> target;
        uint64_t reads = 0; // opens of a file, readings of a directory from its start
    };
    struct Session {
        SimFs* fs = nullptr;
        size_t root = 0;
        std::unique_ptr<FuseLoop> loop; // last: it stops first
    };
    class Server;
    friend class Server;

    size_t MakePath(const std::string& path, bool lastIsDirectory);
    size_t Place(const std::string& path, Node node);

    mutable std::mutex mutex_;
    std::deque<Node> nodes_; // node n is inode n + 2 (inode 1 is a session's root)
    std::map<uint64_t, std::shared_ptr<SimFile>> openFiles_;
    uint64_t nextHandle_ = 1;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::atomic<uint64_t> requestCount_{0};
};

}  // namespace ztk_sim
