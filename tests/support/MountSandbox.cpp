/*
 * Builds a per-test mount sandbox inside a private mount namespace, plus helpers that run programs
 * or forked bodies with a time limit. The constructor mounts a scratch tmpfs that only scratchFd_
 * reaches, a fresh /tmp, private /var/log and /dev/shm, and shadows the parents of product paths
 * the host holds. Mount records every target in mounts_ and each tmpfs device in ownDevices_.
 * EnsureMountPoint consults ownDevices_ to decide whether a parent must be shadowed, and
 * ShadowDirectory keeps the old entries in scratch and binds them back. The destructor undoes the
 * mounts newest first, leaving a private root before the rest.
 */
#include "tests/support/MountSandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tests/support/FileContent.h"

extern char** environ;

namespace ztk_test {

namespace {

// Reads errno when it throws, so it must be called right after the failing call, before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string Parent(const std::string& path)
{
    auto slash = path.find_last_of('/');
    // For "/var/log" this gives "/var"; for "/dev" the slash is at index 0, so "/" is returned
    // rather than an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the product keeps what it writes: never bound back from the host.
// (Its logs are under /var/log, which every sandbox has of its own.)
constexpr const char* kProductPaths[] = {"/dev/dvk", "/etc/ztk"};

// Where programs write wherever they run (logs; named semaphores and shared
// memory): every sandbox has these of its own, fresh, with their usual modes.
constexpr std::pair<const char*, const char*> kPrivateDirectories[] = {{"/var/log", "mode=0755"},
                                                                       {"/dev/shm", "mode=01777"}};

bool IsProductPath(const std::string& path)
{
    // An exact match only: "/dev/dvk" matches, but "/dev/dvk/x" and "/dev" do not.
    return std::ranges::any_of(kProductPaths, [&](const char* product) { return path == product; });
}

int StatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        // Follows the shell's convention: a child killed by SIGKILL (9) gives 137. A stopped or
        // otherwise unexplained status gives -1.
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

int WaitWithTimeout(pid_t pid, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, so the loop polls about once a millisecond
        // rather than blocking past the deadline.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return StatusOf(status);
        }
        // A failure other than EINTR, such as no such child, ends the wait with -1 instead of
        // looping until the deadline.
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Past the deadline the child is killed and reaped, so no zombie is left; the result
            // is then usually 137.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return StatusOf(status);
        }
        usleep(1000);
    }
}

}  // namespace

void EnterPrivateMountNamespace()
{
    static std::once_flag once;
    // If the lambda throws, call_once leaves the flag unset, so a later call tries again.
    std::call_once(once, [] {
        if (geteuid() != 0) {
            throw std::runtime_error("the mount sandbox needs root (the tests run as root)");
        }
        if (unshare(CLONE_NEWNS) != 0) {
            Fail("unshare(CLONE_NEWNS)");
        }
        // Recursive private propagation keeps mounts made here from reaching the host's mounts,
        // and keeps host mounts from showing up here.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            Fail("making / private");
        }
    });
}

MountSandbox::MountSandbox()
{
    EnterPrivateMountNamespace();
    // The host's /tmp, for what must stay reachable once it is covered.
    const int hostTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostTmp < 0) {
        Fail("open /tmp");
    }
    // The scratch file system is reached through a descriptor only: it is
    // mounted on /tmp, held, and covered at once by the test's own /tmp.
    Mount("ztk-scratch", "/tmp", "tmpfs", 0, "mode=0700");
    scratchFd_ = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (scratchFd_ < 0) {
        close(hostTmp);
        Fail("open the scratch file system");
    }
    Mount("ztk-tmp", "/tmp", "tmpfs", 0, "mode=01777");
    // A source or build tree under /tmp stays where the tests find it.
    for (const char* tree : {ZTK_TEST_SOURCE_DIR, ZTK_TEST_BINARY_DIR}) {
        const std::string path = tree;
        if (path.rfind("/tmp/", 0) == 0) {
            // For "/tmp/build/src" top is "build". For "/tmp/build", find returns npos, substr
            // takes the rest, and top is again "build".
            const std::string top = path.substr(5, path.find('/', 5) - 5);
            // When both trees share one top directory, the second finds it already bound and is
            // skipped.
            if (!PathExists("/tmp/" + top)) {
                mkdir(("/tmp/" + top).c_str(), 0755);
                // The host's /tmp/<top> is reached through hostTmp, because /tmp now names the
                // fresh tmpfs.
                Mount(("/proc/self/fd/" + std::to_string(hostTmp) + "/" + top).c_str(), "/tmp/" + top, nullptr,
                      MS_BIND | MS_REC);
            }
        }
    }
    close(hostTmp);
    for (const auto& [directory, options] : kPrivateDirectories) {
        EnsureMountPoint(directory);
        Mount("ztk-private", directory, "tmpfs", 0, options);
    }
    // What the host holds at the product's own paths is not the test's: a
    // parent holding one is shadowed without it.
    for (const char* path : kProductPaths) {
        // A host /etc/ztk leads to /etc being shadowed. The product path itself is left out when
        // entries are bound back, so it disappears from view.
        if (PathExists(path)) {
            ShadowDirectory(Parent(path));
        }
    }
}

MountSandbox::~MountSandbox()
{
    if (realRootFd_ >= 0) {
        // Mounts made in the private root are named by its paths.
        while (mounts_.size() > mountsBeforeRoot_) {
            umount2(mounts_.back().c_str(), MNT_DETACH);
            mounts_.pop_back();
        }
        // chroot(".") after fchdir to the saved real root leaves the chroot, and the saved working
        // directory is then restored.
        if (fchdir(realRootFd_) != 0 || chroot(".") != 0 || fchdir(realCwdFd_) != 0) {
            std::perror("leaving the private root");
        }
        close(realRootFd_);
        close(realCwdFd_);
    }
    // MNT_DETACH detaches even a busy mount, so a process still running inside cannot stop the
    // teardown.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
    if (scratchFd_ >= 0) {
        // Closed last, because shadow and root mounts were recorded by /proc/self/fd paths through
        // this descriptor.
        close(scratchFd_);
    }
}

void MountSandbox::Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
                         const char* data)
{
    if (mount(source, target.c_str(), type, flags, data) != 0) {
        Fail("mount over " + target);
    }
    // Every mount is recorded for the destructor, but only a tmpfs adds its fresh st_dev, read
    // after mounting, to ownDevices_.
    mounts_.push_back(target);
    struct stat st {};
    if (type != nullptr && std::strcmp(type, "tmpfs") == 0 && stat(target.c_str(), &st) == 0) {
        ownDevices_.insert(st.st_dev);
    }
}

void MountSandbox::Adopt(const std::string& mountPoint)
{
    mounts_.push_back(mountPoint);
}

void MountSandbox::ReadOnly(const std::string& mountPoint)
{
    // The flags change only this mount point; it is not recorded again, since Mount or Adopt
    // already did so.
    if (mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        Fail("remount read-only " + mountPoint);
    }
}

void MountSandbox::BindEntriesBack(const std::string& from, const std::string& to)
{
    // Each entry of from gets a mount point of its kind in to, with the
    // entry bound over it; links are made again as links.
    DIR* entries = opendir(from.c_str());
    if (entries == nullptr) {
        Fail("opendir " + from);
    }
    // Avoids "//etc" when the source is the root.
    const std::string prefix = from == "/" ? "" : from;
    while (dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string source = prefix + "/" + name;
        std::string target = to + "/" + name;
        struct stat st {};
        // Product paths are never recreated, and an entry that vanished or cannot be inspected is
        // skipped.
        if (IsProductPath(target) || lstat(source.c_str(), &st) != 0) {
            continue;
        }
        if (target == "/dev/ptmx") {
            // A ptmx bound from elsewhere opens terminals beside its own
            // source, not in the pts here: the link is how a /dev of one's
            // own reaches them.
            std::error_code ignored;
            std::filesystem::create_symlink("pts/ptmx", target, ignored);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            // The link text is copied as it is, so a relative link resolves to the same neighbour
            // in its new place.
            std::filesystem::create_symlink(std::filesystem::read_symlink(source, ignored), target, ignored);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Directories keep their permission bits. Other entries get an empty 0600 file as a
            // placeholder, which the bind then covers.
            mkdir(target.c_str(), st.st_mode & 07777);
        } else {
            int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
            }
        }
        // A failed bind is ignored and leaves only the placeholder, so one stubborn entry does not
        // abort the shadowing.
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) {
            mounts_.push_back(target);
        }
    }
    closedir(entries);
}

void MountSandbox::ShadowDirectory(const std::string& directory)
{
    // Keep the directory's present contents reachable, cover it with a
    // tmpfs, and bind each entry back in place.
    std::string saved = "/proc/self/fd/" + std::to_string(scratchFd_) + "/shadow" + std::to_string(shadowCount_++);
    if (mkdir(saved.c_str(), 0755) != 0) {
        Fail("mkdir " + saved);
    }
    // Bound before the directory is covered, so its present entries stay reachable. This bind is
    // recorded and is undone in the destructor.
    Mount(directory.c_str(), saved, nullptr, MS_BIND | MS_REC);
    struct stat dirStat {};
    if (stat(directory.c_str(), &dirStat) != 0) {
        Fail("stat " + directory);
    }
    char options[32];
    // The tmpfs takes the directory's own mode, so a shadowed /dev keeps its permissions.
    std::snprintf(options, sizeof(options), "mode=%o", dirStat.st_mode & 07777);
    Mount("ztk-shadow", directory, "tmpfs", 0, options);

    BindEntriesBack(saved, directory);
}

void MountSandbox::Shadow(const std::string& directory)
{
    ShadowDirectory(directory);
}

void MountSandbox::PrivateRoot()
{
    if (realRootFd_ >= 0) {
        // A repeated call does nothing, so the saved real root is never overwritten.
        return;
    }
    std::string root = "/proc/self/fd/" + std::to_string(scratchFd_) + "/root";
    if (mkdir(root.c_str(), 0755) != 0) {
        Fail("mkdir " + root);
    }
    Mount("ztk-root", root, "tmpfs", 0, "mode=0755");
    // Each entry of the real root is bound back into the new root before chroot, while the real
    // paths still resolve.
    BindEntriesBack("/", root);
    realRootFd_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    realCwdFd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (realRootFd_ < 0 || realCwdFd_ < 0 || chroot(root.c_str()) != 0 || chdir("/") != 0) {
        Fail("entering the private root");
    }
    // Mounts from index mountsBeforeRoot_ on are the ones made inside the root.
    mountsBeforeRoot_ = mounts_.size();
}

void MountSandbox::EnsureMountPoint(const std::string& path, bool directory)
{
    if (PathExists(path)) {
        return;
    }
    std::string parent = Parent(path);
    // Recurses up to the nearest existing ancestor; "/" always exists, which ends the recursion.
    EnsureMountPoint(parent, true);
    // A directory on a file system of this sandbox takes the new entry as
    // it is; any other is shadowed first.
    struct stat parentStat {};
    // For "/dev/dvk", /dev lies on no device of the sandbox, so it is shadowed first. For
    // "/tmp/dvkkestrun_lockfiles", /tmp is the sandbox's own tmpfs and the directory is made in
    // place.
    if (stat(parent.c_str(), &parentStat) != 0 || !ownDevices_.contains(parentStat.st_dev)) {
        ShadowDirectory(parent);
    }
    if (directory) {
        if (mkdir(path.c_str(), 0755) != 0) {
            Fail("mkdir " + path);
        }
    } else {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            Fail("create " + path);
        }
        close(fd);
    }
}

const std::string& MountSandbox::Tmpfs(const std::string& path, size_t bytes)
{
    EnsureMountPoint(path, true);
    // A bytes value of 0 sets no size limit, so tmpfs uses its default.
    const std::string options = bytes == 0 ? "mode=0755" : "mode=0755,size=" + std::to_string(bytes);
    Mount("ztk-test", path, "tmpfs", 0, options.c_str());
    // The reference is the caller's argument, valid only as long as that string lives.
    return path;
}

void MountSandbox::Bind(const std::string& source, const std::string& target)
{
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
        Fail("stat " + source);
    }
    // stat follows links, so the kind of mount point, file or directory, is that of what source
    // finally names.
    EnsureMountPoint(target, S_ISDIR(st.st_mode));
    Mount(source.c_str(), target, nullptr, MS_BIND | MS_REC);
}

void MountSandbox::WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::filesystem::create_directories(Parent(path));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    // Checking the stream after close catches failed writes. chmod sets the mode exactly,
    // regardless of the umask.
    if (!file || chmod(path.c_str(), mode) != 0) {
        Fail("write " + path);
    }
}

void InstallPlugin(MountSandbox& sandbox, const std::string& libLocation, const std::string& library,
                   const std::string& file, const std::string& configuration)
{
    std::filesystem::create_directories(libLocation + "/ztk/zqcr_plugins");
    // By default copy_file throws if the file is already there, so installing twice under one name
    // fails.
    std::filesystem::copy_file(library, libLocation + "/ztk/zqcr_plugins/" + file);
    sandbox.Tmpfs("/etc/ztk");
    // With empty configuration and libLocation "/opt/x" this writes "ztk_lib_location=/opt/x\n".
    sandbox.WriteFile("/etc/ztk/ztk.conf", configuration + "ztk_lib_location=" + libLocation + "\n");
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                         const std::string& input, std::chrono::seconds timeout)
{
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
    // survive execve.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        Fail("pipe");
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    for (const auto& change : extraEnvironment) {
        std::string name = change.substr(0, change.find('='));
        // Comparing against name plus "=" removes "PATH=..." but leaves "PATHX=...". An entry
        // without "=" only removes the name.
        std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) {
            environment.push_back(change);
        }
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives execve, so the program starts without any signals the test had
        // blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // No PATH search is done, so argv[0] must be a path. If execve fails, the child exits with
        // 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ProgramResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    // With no input, stdin is closed at once and the program reads end-of-file. Otherwise writes
    // are non-blocking, so a full pipe cannot stall the reading of output.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int openStreams = 2;
    // Runs until both output pipes reach end-of-file or the deadline passes; poll wakes at least
    // every 100 ms.
    while (openStreams > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, inFd >= 0 ? 3 : 2, 100) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is read as well, so a writer that has gone away is seen as end-of-file and
            // the stream is closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[4096];
                ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    (i == 0 ? outPipe[0] : errPipe[0]) = -1;
                    --openStreams;
                }
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A program that stops reading must not take the test down with SIGPIPE.
            sigset_t pipeSignal, saved;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
            ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n < 0 && errno == EPIPE) {
                timespec none{};
                // Takes the pending SIGPIPE with a zero wait, so it is not delivered when the old
                // mask returns.
                sigtimedwait(&pipeSignal, nullptr, &none);
            }
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            if (n > 0) written += static_cast<size_t>(n);
            // A write error, such as a closed reader, also ends the input, as finishing it does.
            if (n < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {inFd, outPipe[0], errPipe[0]}) {
        if (fd >= 0) close(fd);
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // The wait gets what is left of the timeout, but never less than one second.
    result.exitStatus = WaitWithTimeout(pid, std::max(left, std::chrono::seconds(1)));
    return result;
}

std::vector<std::string> ThroughShell(const std::string& directory, const std::string& redirections,
                                      const std::vector<std::string>& argv)
{
    // $0 is the directory and "$@" the program with its arguments. The redirections follow exec,
    // so they apply to the program itself.
    std::vector<std::string> shell = {"/bin/sh", "-c", R"(cd "$0" && exec "$@" )" + redirections, directory};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return shell;
}

int RunInChild(const std::function<int()>& body, std::chrono::seconds timeout)
{
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            // An escaping exception is reported as status 99. _exit then skips the destructors and
            // atexit handlers the child shares with the test.
            status = 99;
        }
        fflush(nullptr);
        _exit(status);
    }
    return WaitWithTimeout(pid, timeout);
}

}  // namespace ztk_test
