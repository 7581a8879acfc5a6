#pragma once

// Cross-process locks on one file per PCI function and access path, kept in
// /tmp/dvkkestrun_lockfiles.

#ifdef __cplusplus
extern "C" {
#endif

#define ZQCR_LOCK_DIRECTORY "/tmp/dvkkestrun_lockfiles"

/* Opens (creating) ZQCR_LOCK_DIRECTORY/file_name: the descriptor, or -1 with
 * errno. The directory is used only when it is a directory owned by the
 * effective user and writable by nobody else; the file is never reached
 * through a symbolic link, is created with mode 0600 (an older one of the
 * user's that others could open is made 0600), and a file of another owner
 * is refused with EPERM. With report set, a failure is described on
 * stderr. */
int create_lock(const char* file_name, int report);

/* Takes (LOCK_EX) or releases (LOCK_UN) the lock without ever blocking for
 * long: 4096 tries 1 us apart. Descriptor 0 means no lock: 0. Else 0 or -1. */
int lock_file_op(int fd, int operation);

#ifdef __cplusplus
}
#endif
