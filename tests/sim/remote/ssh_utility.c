/*
 * Stand-in for the SSH transport plug-in: carries the client's byte stream
 * to the device server over a TCP connection of its own, as the real
 * plug-in carries it through an SSH channel. Writes use plain write(2), as
 * a plug-in may: a peer that has gone raises SIGPIPE in the caller.
 *
 * ZTK_SIM_SSH_ANSWER set to a number makes set_up_client_connection give
 * that answer without connecting (1: too many login attempts; others: no
 * connection).
 *
 * Built twice: with the optional bounded read, and (STAND_IN_PLAIN) with only
 * the functions every plug-in has.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zqcr/remote/ssh_plugin.h"

struct stand_in_session {
    int sock;
};

int set_up_client_connection(const char* host, int port, void** session)
{
    const char* forced = getenv("ZTK_SIM_SSH_ANSWER");
    if (forced != NULL) {
        return atoi(forced);
    }
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, service, &hints, &found) != 0) {
        return 2;
    }
    int sock = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (sock < 0 || connect(sock, found->ai_addr, found->ai_addrlen) != 0) {
        if (sock >= 0) {
            close(sock);
        }
        freeaddrinfo(found);
        return 2;
    }
    freeaddrinfo(found);
    struct stand_in_session* opened = malloc(sizeof(*opened));
    if (opened == NULL) {
        close(sock);
        return 2;
    }
    opened->sock = sock;
    *session = opened;
    return 0;
}

int shut_down_ssh(void* session)
{
    struct stand_in_session* opened = session;
    if (opened == NULL) {
        return -1;
    }
    close(opened->sock);
    free(opened);
    return 0;
}

int write_ssh(const char* text, void* session)
{
    return (int)write(((struct stand_in_session*)session)->sock, text, strlen(text) + 1);
}

int read_ssh(char* buffer, void* session)
{
    return (int)read(((struct stand_in_session*)session)->sock, buffer, ZQCR_SSH_READ_SIZE);
}

#ifndef STAND_IN_PLAIN
int read_ssh_bounded(void* buffer, int size, int timeout_ms, void* session)
{
    struct pollfd wanted = {((struct stand_in_session*)session)->sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wanted, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return ready < 0 ? -1 : (int)read(wanted.fd, buffer, (size_t)size);
}
#endif

int remove_host(const char* host)
{
    (void)host;
    return 0;
}

int add_host(const char* host)
{
    (void)host;
    return 0;
}
