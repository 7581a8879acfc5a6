#pragma once

/*
 * The remote device-access client: a device on another host, named
 * "host:port,device", is reached through a device server that answers a
 * line protocol of short NUL-terminated text requests. Each request below
 * is one message to the server and one reply from it ('O' success, 'E'
 * failure). The transport is either the SSH plug-in or a plain TCP socket.
 *
 * Failures return -1 with errno. The connection's own failures keep their
 * errno (ETIMEDOUT: the whole reply, with any empty messages before it, did
 * not arrive within ZQCR_REMOTE_TIMEOUT milliseconds of the request;
 * ECONNRESET: the server ended the stream; EMSGSIZE: a reply longer than
 * the request admits; EPROTO: the server sent what no request asked for;
 * ENOTCONN: the connection was closed by an earlier failure), and the
 * connection is closed whenever it could be out of step with the server.
 * Over an SSH plug-in without the optional bounded read, replies wait as
 * the plug-in waits. A refused or malformed reply is EIO unless stated.
 */

#include <stdint.h>

#include "zqcr/zqcr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the protocol this client speaks. */
#define ZQCR_REMOTE_CLIENT_MAJOR 1
#define ZQCR_REMOTE_CLIENT_MINOR 5

/* ---- connection ---- */

/* Connects, checks the server's version and opens the device part of the
 * name on the server. 0, or -1 with errno (EINVAL: bad name or host;
 * ENOENT: the server refused the device; EPROTONOSUPPORT: server major
 * version other than 1); nothing stays connected on failure. */
int remote_open(const char* name, mfile* mf, int option);
/* Sends "C", disconnects and unloads the SSH plug-in: 0 when the server
 * answered 'O', else 1. */
int remote_close(mfile* mf);
/* Over the SSH plug-in unless SSH_TIMEOUT is 0 or skip_ssh is set, else (or
 * when the plug-in could not connect) over TCP. 0 or -1. */
int remote_connect(mfile* mf, const char* host, int port, int skip_ssh);
void remote_disconnect(mfile* mf);
/* A connected TCP socket, or -1 with errno (EINVAL: unknown host). */
int open_connection(const char* host, int port);

/* One message each way. remote_recv stores at most size - 1 characters and
 * the NUL, and returns the text's length. */
int remote_send(mfile* mf, const char* text);
int remote_recv(mfile* mf, char* buffer, int size);

/* "V": the server's version into remote_major and remote_minor; a server
 * that answers 'E' is 1.0, any other answer 0.0. 0 or -1. */
int remote_get_version(mfile* mf);

/* ---- requests ---- */

/* "R", "W": 4 or -1. */
int remote_read4(mfile* mf, unsigned int offset, uint32_t* value);
int remote_write4(mfile* mf, unsigned int offset, uint32_t value);
/* "B", "U": one transfer of at most 512 bytes (word requests on servers
 * older than 1.2). The length, or -1. */
int remote_read4_block(mfile* mf, unsigned int offset, void* data, int length);
int remote_write4_block(mfile* mf, unsigned int offset, const void* data, int length);
/* "D": the device-id word; 4 or -1. */
int remote_read_device_id(mfile* mf, uint32_t* word);
/* "A": 0 or -1. */
int remote_set_address_space(mfile* mf, int space);
/* "V", and "P" when the server is newer than 1.2: the server's node of the
 * device becomes its paired node. 0 or -1. */
int remote_switch_path(mfile* mf);

/* "r", "w": a block of at most 64 bytes at a register offset of an I2C
 * secondary, with address_width register-address bytes. The length, or -1
 * (EBADMSG: a read reply whose count differs from the length or whose
 * digits do not match its count). */
int remote_i2c_read(mfile* mf, int address_width, uint8_t secondary, unsigned int offset, void* data, int length);
int remote_i2c_write(mfile* mf, int address_width, uint8_t secondary, unsigned int offset, const void* data,
                     int length);
/* "s": the server's I2C secondary. 0, or -1 (ENOENT when refused); any
 * failure disconnects. */
int remote_set_secondary(mfile* mf, int secondary);
/* "i": the process-wide default secondary; no reply. 0 or -1. */
int remote_set_default_secondary(mfile* mf, int secondary);
/* "S": present[a] = 1 for every address a below 128 the server lists. 0 or -1. */
int remote_scan_i2c_secondaries(mfile* mf, uint8_t present[128]);

/* "I": one ICMD command of size image bytes run by the server ('R' sends
 * no image). data holds the image and receives size bytes of answer.
 * 0 on success; the server's result (and, from server minor 6 on, the
 * handle's syndrome) when the command failed; -1 when the exchange failed
 * (EBADMSG: malformed reply, EMSGSIZE: image too large for a request). */
int icmd_execute_remote(mfile* mf, int opcode, void* data, int size, int read_only);

#ifdef __cplusplus
}
#endif
