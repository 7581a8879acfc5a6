#pragma once

/*
 * The functions the SSH transport plug-in ("ssh_utility.so" in the plug-in
 * directory) exports, as the remote client calls them. The plug-in carries
 * the client's byte stream to the device server on the host; both
 * directions take an explicit length, so a reply can never overrun the
 * client's buffer.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the server at host:port and stores the session. 0 connected;
 * 1 refused for too many login attempts; anything else: not connected. */
int set_up_client_connection(const char* host, int port, void** session);
/* Ends the session. 0 or -1. */
int shut_down_ssh(void* session);
/* Sends length bytes: the number sent (at least 1), or -1. */
int write_ssh(const void* data, int length, void* session);
/* Receives at most size bytes: the number received, 0 at the end of the
 * stream, or -1. */
int read_ssh(void* buffer, int size, void* session);
/* Known-host management; the library resolves them but does not call them. */
int remove_host(const char* host);
int add_host(const char* host);

#ifdef __cplusplus
}
#endif
