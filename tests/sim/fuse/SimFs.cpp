// Serves an in-memory tree of directories, files and links over FUSE for tests. Nodes live in one
// vector indexed by node number, and each directory maps child names to those indices;
// AddDirectory, AddFile and AddLink build paths under mutex_, and Mount shows the subtree at a
// path through its own FuseLoop and Session. Server's static callbacks reach the SimFs through the
// Session given as userdata, turn inode numbers into nodes, and copy what they need out of the
// tree under the lock before calling into SimFile objects unlocked. Open files are kept in
// openFiles_ under a handle from a counter, which Read, Write and Ioctl look up by fi->fh.
#define FUSE_USE_VERSION 314
#include "tests/sim/fuse/SimFs.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace ztk_sim {

// Calls the text source on every read, so the file shows the text as it is now. An offset at or
// past the end leaves bytes empty, which reads as end of file; for "abc" at offset 1 with size 10
// the answer is "bc".
int TextFile::Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes)
{
    std::string text = text_();
    if (offset < text.size()) {
        size = std::min<size_t>(size, text.size() - offset);
        bytes.assign(text.begin() + static_cast<std::ptrdiff_t>(offset),
                     text.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    return 0;
}

// The FUSE operations; requests arrive on the sessions' threads.
class SimFs::Server {
public:
    // The userdata is the Session that Mount handed to its FuseLoop.
    static Session& SessionOf(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req)); }
    // Every request passes here first, and is counted.
    static Session& Counted(fuse_req_t req)
    {
        Session& session = SessionOf(req);
        // Each of the nine callbacks calls this exactly once, Ioctl included, so requestCount_
        // counts kernel requests.
        ++session.fs->requestCount_;
        return session;
    }

    // Inode 1 is the session's root; node n is inode n + 2.
    static bool NodeOf(const Session& session, fuse_ino_t inode, size_t& node)
    {
        // Must run under mutex_, since it reads nodes_.size(). Inode 1 gives the session's root,
        // whatever node that is, and inode 0 is rejected; inode 5 gives node 3 when the tree has
        // at least four nodes.
        node = inode == FUSE_ROOT_ID ? session.root : inode - 2;
        return inode == FUSE_ROOT_ID || (inode >= 2 && node < session.fs->nodes_.size());
    }

    // A node's attributes, made outside the tree's lock: a file's size and a
    // link's target come from code that may take locks of its own. A node's
    // kind, file and target never change once it is placed.
    static struct stat Attributes(const Node& node, fuse_ino_t inode)
    {
        // Links report the length of the target as produced now, files the SimFile's mode bits and
        // size, and directories two links.
        struct stat st {};
        st.st_ino = inode;
        st.st_mode = TypeOf(node.kind);
        st.st_nlink = 1;
        switch (node.kind) {
        case Kind::kDirectory:
            st.st_mode |= 0755;
            st.st_nlink = 2;
            break;
        case Kind::kLink:
            st.st_mode |= 0777;
            st.st_size = static_cast<off_t>(node.target().size());
            break;
        case Kind::kFile:
            st.st_mode |= node.file->Mode();
            st.st_size = static_cast<off_t>(node.file->Size());
            break;
        }
        return st;
    }

    static mode_t TypeOf(Kind kind)
    {
        return kind == Kind::kDirectory ? S_IFDIR : kind == Kind::kLink ? S_IFLNK : S_IFREG;
    }

    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        Session& session = Counted(req);
        SimFs& fs = *session.fs;
        std::unique_lock lock(fs.mutex_);
        size_t directory = 0;
        if (!NodeOf(session, parent, directory)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // A name missing from an existing directory gets ENOENT, just like an unknown parent.
        auto child = fs.nodes_[directory].children.find(name);
        if (child == fs.nodes_[directory].children.end()) {
            lock.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        // Node 0 would be inode 2, so node inodes never meet FUSE_ROOT_ID.
        entry.ino = child->second + 2;
        const Node& node = fs.nodes_[child->second];
        lock.unlock();
        entry.attr = Attributes(node, entry.ino);
        fuse_reply_entry(req, &entry);
    }

    static void GetAttr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*)
    {
        Session& session = Counted(req);
        std::unique_lock lock(session.fs->mutex_);
        size_t node = 0;
        if (!NodeOf(session, inode, node)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const Node& found = session.fs->nodes_[node];
        lock.unlock();
        struct stat st = Attributes(found, inode);
        fuse_reply_attr(req, &st, 0);
    }

    static void ReadLink(fuse_req_t req, fuse_ino_t inode)
    {
        Session& session = Counted(req);
        std::unique_lock lock(session.fs->mutex_);
        size_t node = 0;
        if (!NodeOf(session, inode, node) || session.fs->nodes_[node].kind != Kind::kLink) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        // The target is copied out and called only after unlocking, since it may take locks of its
        // own.
        std::function<std::string()> target = session.fs->nodes_[node].target;
        lock.unlock();
        fuse_reply_readlink(req, target().c_str());
    }

    static void ReadDir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*)
    {
        Session& session = Counted(req);
        SimFs& fs = *session.fs;
        std::unique_lock lock(fs.mutex_);
        size_t directory = 0;
        if (!NodeOf(session, inode, directory) || fs.nodes_[directory].kind != Kind::kDirectory) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        struct Entry {
            std::string name;
            fuse_ino_t inode;
            mode_t type;
        };
        // A listing that starts at offset 0 counts as one read of the directory, however many
        // requests it takes to page through.
        if (offset == 0) {
            ++fs.nodes_[directory].reads;
        }
        // Both dot entries carry the directory's own inode. The entries are snapshotted under the
        // lock so the reply can be built unlocked.
        std::vector<Entry> entries = {{".", inode, S_IFDIR}, {"..", inode, S_IFDIR}};
        for (const auto& [name, child] : fs.nodes_[directory].children) {
            entries.push_back({name, child + 2, TypeOf(fs.nodes_[child].kind)});
        }
        lock.unlock();
        std::vector<char> buffer(size);
        size_t used = 0;
        // The offset is an index into this list and each entry is tagged with the next index, so a
        // follow-up request resumes after the last entry that fit. fuse_add_direntry adds nothing
        // when it reports more than the room left, and the loop stops there.
        for (size_t i = static_cast<size_t>(offset); i < entries.size(); ++i) {
            struct stat st {};
            st.st_ino = entries[i].inode;
            st.st_mode = entries[i].type;
            size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name.c_str(), &st,
                                              static_cast<off_t>(i + 1));
            if (needed > size - used) {
                break;
            }
            used += needed;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void Open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi)
    {
        Session& session = Counted(req);
        SimFs& fs = *session.fs;
        std::unique_lock lock(fs.mutex_);
        size_t node = 0;
        // Anything that is not a file, unknown inodes included, is refused with EISDIR.
        if (!NodeOf(session, inode, node) || fs.nodes_[node].kind != Kind::kFile) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        std::shared_ptr<SimFile> file = fs.nodes_[node].file;
        // Counted once per open, whatever OpenedAs then gives.
        ++fs.nodes_[node].reads;
        lock.unlock();
        // OpenedAs may give a separate object for these open flags; a null result keeps the node's
        // own file.
        if (std::shared_ptr<SimFile> opened = file->OpenedAs(fi->flags)) {
            file = std::move(opened);
        }
        lock.lock();
        // Handles come from a counter under the lock, so each open gets its own, even of the same
        // file.
        fi->fh = fs.nextHandle_++;
        fs.openFiles_[fi->fh] = file;
        lock.unlock();
        // A file that is not cached is read with direct I/O, so every read reaches Read rather
        // than the page cache.
        fi->direct_io = !file->Cached();
        fi->keep_cache = 0;
        fuse_reply_open(req, fi);
    }

    static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
    {
        SimFs& fs = *Counted(req).fs;
        {
            std::lock_guard lock(fs.mutex_);
            // Only the handle goes; the node still holds its file.
            fs.openFiles_.erase(fi->fh);
        }
        fuse_reply_err(req, 0);
    }

    // Returned as a shared_ptr so the file stays alive through a call even if Release drops the
    // handle meanwhile; null for an unknown handle.
    static std::shared_ptr<SimFile> OpenFile(SimFs& fs, const fuse_file_info* fi)
    {
        std::lock_guard lock(fs.mutex_);
        auto open = fs.openFiles_.find(fi->fh);
        return open == fs.openFiles_.end() ? nullptr : open->second;
    }

    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
    {
        std::shared_ptr<SimFile> file = OpenFile(*Counted(req).fs, fi);
        if (file == nullptr) {
            fuse_reply_err(req, EBADF);
            return;
        }
        std::vector<uint8_t> bytes;
        // A negative answer is an errno to send back; a short or empty buffer is a short read or
        // end of file.
        int answer = file->Read(static_cast<uint64_t>(offset), size, bytes);
        if (answer < 0) {
            fuse_reply_err(req, -answer);
            return;
        }
        fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    static void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi)
    {
        std::shared_ptr<SimFile> file = OpenFile(*Counted(req).fs, fi);
        if (file == nullptr) {
            fuse_reply_err(req, EBADF);
            return;
        }
        int answer = file->Write(static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t*>(data), size);
        if (answer < 0) {
            fuse_reply_err(req, -answer);
            return;
        }
        // A nonnegative answer is the count of bytes taken.
        fuse_reply_write(req, static_cast<size_t>(answer));
    }

    static void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned flags,
                      const void* in, size_t inSize, size_t outSize)
    {
        Counted(req);
        // Calls from 32-bit processes on a 64-bit kernel are not served.
        if (flags & FUSE_IOCTL_COMPAT) {
            fuse_reply_err(req, ENOSYS);
            return;
        }
        std::shared_ptr<SimFile> file = OpenFile(*SessionOf(req).fs, fi);
        if (file == nullptr) {
            fuse_reply_err(req, EBADF);
            return;
        }
        // 0 means the file has no such command and gives ENOTTY; a negative size is an errno.
        int recordSize = file->IoctlRecordSize(cmd);
        if (recordSize <= 0) {
            fuse_reply_err(req, recordSize < 0 ? -recordSize : ENOTTY);
            return;
        }
        // The whole record is copied from and to the caller, as a driver
        // does, whatever size the request number carries.
        auto size = static_cast<size_t>(recordSize);
        // Sized for whichever is larger, so the reply of outSize bytes stays inside the record;
        // bytes past what is copied in start at zero.
        std::vector<uint8_t> record(std::max(size, outSize));
        if (!CopyFromCaller(req, arg, in, inSize, record.data(), size)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        int answer = file->Ioctl(cmd, record.data());
        if (answer < 0) {
            fuse_reply_err(req, -answer);
            return;
        }
        // When the kernel's out buffer is smaller than the record, the whole record is written
        // straight into the caller's memory and the reply carries only outSize bytes. Example: a
        // 64-byte record with outSize 16 is written whole at arg, and 16 bytes go back in the
        // reply.
        if (size > outSize && !CopyToCaller(req, arg, record.data(), size)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        fuse_reply_ioctl(req, answer, record.data(), outSize);
    }

    static bool CopyFromCaller(fuse_req_t req, void* arg, const void* in, size_t inSize, uint8_t* record, size_t size)
    {
        // Input the kernel already copied is used when it holds the whole record; otherwise the
        // record is read from the calling process, and a partial read counts as failure.
        if (inSize >= size) {
            std::memcpy(record, in, size);
            return true;
        }
        iovec local{record, size};
        iovec remote{arg, size};
        return process_vm_readv(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    static bool CopyToCaller(fuse_req_t req, void* arg, uint8_t* record, size_t size)
    {
        iovec local{record, size};
        iovec remote{arg, size};
        return process_vm_writev(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    static const fuse_lowlevel_ops& Operations()
    {
        // Built once on first use; operations left unset stay null.
        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.lookup = Lookup;
            ops.getattr = GetAttr;
            ops.readlink = ReadLink;
            ops.readdir = ReadDir;
            ops.open = Open;
            ops.release = Release;
            ops.read = Read;
            ops.write = Write;
            ops.ioctl = Ioctl;
            return ops;
        }();
        return operations;
    }
};

SimFs::SimFs()
{
    // Node 0 is the tree's root, where every path walk starts.
    nodes_.push_back(Node{}); // the tree's root
}

SimFs::~SimFs()
{
    // Unmounting in the body stops every serving thread while nodes_ and openFiles_ still exist.
    Unmount();
}

// Callers hold mutex_. Empty components from leading, doubled or trailing slashes are skipped, and
// missing components are made as directories. With lastIsDirectory false the walk stops before the
// last component and returns its parent: "a/b/c" makes a and a/b and returns the index of b.
size_t SimFs::MakePath(const std::string& path, bool lastIsDirectory)
{
    size_t at = 0;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        if (end == path.size() && !lastIsDirectory) {
            break;
        }
        auto child = nodes_[at].children.find(name);
        if (child != nodes_[at].children.end()) {
            at = child->second;
            continue;
        }
        Node directory;
        directory.name = name;
        nodes_.push_back(std::move(directory));
        nodes_[at].children[name] = nodes_.size() - 1;
        at = nodes_.size() - 1;
    }
    return at;
}

size_t SimFs::Place(const std::string& path, Node node)
{
    std::lock_guard lock(mutex_);
    size_t parent = MakePath(path, false);
    // A path with no slash is named whole, since npos + 1 is 0. A child of the same name is
    // replaced in its parent's map, while the old node stays in nodes_ under its inode.
    node.name = path.substr(path.find_last_of('/') + 1);
    nodes_.push_back(std::move(node));
    nodes_[parent].children[nodes_.back().name] = nodes_.size() - 1;
    return nodes_.size() - 1;
}

// Walks like MakePath but creates nothing: a missing path reads 0, and an empty path gives the
// tree root's count.
uint64_t SimFs::Reads(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    size_t at = 0;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) {
            continue;
        }
        auto child = nodes_[at].children.find(name);
        if (child == nodes_[at].children.end()) {
            return 0;
        }
        at = child->second;
    }
    return nodes_[at].reads;
}

void SimFs::AddDirectory(const std::string& path)
{
    std::lock_guard lock(mutex_);
    MakePath(path, true);
}

void SimFs::AddFile(const std::string& path, std::shared_ptr<SimFile> file)
{
    Node node;
    node.kind = Kind::kFile;
    node.file = std::move(file);
    Place(path, std::move(node));
}

void SimFs::AddLink(const std::string& path, std::function<std::string()> target)
{
    Node node;
    node.kind = Kind::kLink;
    node.target = std::move(target);
    Place(path, std::move(node));
}

void SimFs::Mount(const std::string& path, const std::string& mountPoint)
{
    auto session = std::make_unique<Session>();
    session->fs = this;
    {
        std::lock_guard lock(mutex_);
        // The subtree's root is made if it does not exist yet.
        session->root = MakePath(path, true);
    }
    // The file system is named after the path's first component: "sys/class" gives "ztk_sim_sys".
    // If FuseLoop throws, the session is freed without being kept.
    session->loop = std::make_unique<FuseLoop>(Server::Operations(), session.get(),
                                               "ztk_sim_" + path.substr(0, path.find('/')), mountPoint);
    // sessions_ owns each Session, so the pointer the loop carries as userdata stays valid until
    // Unmount.
    sessions_.push_back(std::move(session));
}

void SimFs::Unmount()
{
    // Destroying a Session destroys its FuseLoop, which stops serving and unmounts.
    sessions_.clear();
}

}  // namespace ztk_sim
