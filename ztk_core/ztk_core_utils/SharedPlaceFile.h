#pragma once

#include <sys/types.h>

#include <string>

namespace ztk_core {

// A file that root creates or rewrites in a fixed shared place (/dev/dvk, the
// lock directory): the directory holding it is root's or the caller's and
// nobody else can write to it, no link is followed, and the file is a regular
// file of the caller's own. Anything else is refused before a byte
// is written, so another user can neither redirect nor read what is written.
// Paths a person names (the trace output, the shell's history) have a rule of
// their own: PersonsPathFile.h.

// Opens `path` for writing (flags: O_WRONLY/O_RDWR with O_CREAT, O_TRUNC, O_APPEND as the caller needs;
// O_NOFOLLOW and O_CLOEXEC are always added) under the shared-place rule. Returns the descriptor, or -1
// with errno set and *error (when not null) holding "<path>: <reason>".
int OpenFileInSharedPlace(const std::string& path, int flags, mode_t mode, std::string* error);

// Makes the directory (0755) when missing, else checks it under the same rule. Returns true, or false
// with errno set and *error holding "<path>: <reason>".
bool EnsureSharedDirectory(const std::string& path, std::string* error);

}  // namespace ztk_core
