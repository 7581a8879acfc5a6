#pragma once

#include <sys/types.h>

#include <string>

namespace ztk_core {

// A file that root writes at a path a person named (the trace output, the
// shell's history). The person chose the place, so a directory of theirs is
// no reason to refuse; what is refused is what a third party could plant or
// redirect. The person is the user in SUDO_UID when running as root under
// sudo, otherwise the user the program runs as; the person's groups are then
// SUDO_GID and the groups of SUDO_UID's user, otherwise the program's own.
// Files in fixed shared places (/dev/dvk, the lock directory) have a rule of
// their own: SharedPlaceFile.h.
//
// The path is walked one component at a time through descriptors, so nothing
// can be swapped between a check and its use. Taken:
// - a directory that others cannot write and that no group but one of the
//   person's can write, whoever owns it;
// - a sticky directory that others can write (/tmp): a missing name is
//   created exclusively;
// - an existing regular file of root's or the person's own with one link;
// - with kPersonPathStreams, an existing character device of root's or the
//   person's (/dev/null), opened without truncation, and a descriptor the
//   program was given at start (NoteGivenDescriptors) named as /dev/stdout,
//   /dev/fd/N or /proc/self/fd/N, duplicated.
// Refused: a link as the last component; any other existing file; a
// directory that is not sticky and that others, or a group the person is not
// in, can write; a link in an earlier component unless both the link and the
// directory holding it are root's or the person's (such a link is followed,
// up to 40 of them); a descriptor the program opened itself.
enum PersonPathOption : unsigned {
    kPersonPathStreams = 1u << 0,
    // A file this open creates is given to the person (under sudo, SUDO_UID and SUDO_GID).
    kPersonPathGiveToPerson = 1u << 1,
};

// Why an open at a person's path failed.
struct PersonsPathFailure {
    std::string text;  // "<path>: <reason>"
    // Whether text is to be shown on a line after the caller's own error
    // line, which gives errno's text: true where errno alone does not say why
    // (what was found is refused); false where a system call failed and its
    // text says it all (a missing directory, say).
    bool pathLineFollows = false;
};

// What an open at a person's path created, so that a run that fails before
// writing it can take it back.
class CreatedFile {
public:
    CreatedFile() = default;
    ~CreatedFile() { Forget(); }
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;

    // Removes the file through the directory it was made in, only while its
    // name still leads to it. Returns whether it was removed.
    bool Remove();
    // Keeps the file; only the directory's descriptor is let go.
    void Forget();

private:
    friend int OpenFileAtPersonsPath(const std::string&, int, mode_t, unsigned, PersonsPathFailure*, CreatedFile*);

    int directory_ = -1;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Notes which descriptors are open, as the first thing a program does: those
// are the ones it was given, and the only ones a person's path may name.
// Until it is called no descriptor may be named.
void NoteGivenDescriptors();

// Opens `path` (flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_TRUNC,
// O_APPEND as the caller needs; O_NOFOLLOW and O_CLOEXEC are always added)
// under the person's-path rule; options are PersonPathOption bits. Returns the
// descriptor, or -1 with errno set and *failure (when not null) saying why.
// When the open created the file and `created` is not null, *created
// remembers it.
int OpenFileAtPersonsPath(const std::string& path, int flags, mode_t mode, unsigned options,
                          PersonsPathFailure* failure, CreatedFile* created = nullptr);

}  // namespace ztk_core
