#pragma once

/*
 * The functions the SSH transport plug-in ("ssh_utility.so" in the plug-in
 * directory) exports, as the remote client calls them. The plug-in carries
 * the client's byte stream to the device server on the host.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes read_ssh may store: the size of the buffer it is given. */
#define ZQCR_SSH_READ_SIZE 8192

/* Connects to the server at host:port and stores the session. 0 connected;
 * 1 refused for too many login attempts; anything else: not connected. */
int set_up_client_connection(const char* host, int port, void** session);
/* Ends the session. 0 or -1. */
int shut_down_ssh(void* session);
/* Sends the text and its terminating NUL: the number of bytes sent, the NUL
 * counted (at least 1; the rest of the text is offered again), or -1. */
int write_ssh(const char* text, void* session);
/* Receives what has arrived, at least one byte and at most
 * ZQCR_SSH_READ_SIZE, waiting as long as the plug-in waits: the number
 * received, 0 at the end of the stream, or -1. */
int read_ssh(char* buffer, void* session);
/* Known-host management; the library resolves them but does not call them. */
int remove_host(const char* host);
int add_host(const char* host);

/* Optional. Receives at most size bytes, waiting at most timeout_ms
 * milliseconds (-1: without limit; 0: only what has arrived already): the
 * number received, 0 at the end of the stream, or -1 with errno (ETIMEDOUT
 * when nothing arrived in time). When the plug-in exports it, the client
 * reads through it instead of read_ssh: each reply then has one deadline,
 * and bytes that arrive unasked are noticed before the next request. */
int read_ssh_bounded(void* buffer, int size, int timeout_ms, void* session);

#ifdef __cplusplus
}
#endif
