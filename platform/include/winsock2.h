// Winsock 2: the calls and types the system uses.
#pragma once

#include "windows.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)
#define AF_INET 2
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define INADDR_ANY 0u
#define SOL_SOCKET 0xFFFF
#define SO_REUSEADDR 0x0004
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define WSAEINVAL 10022
#define WSAENOTSOCK 10038
#define WSAECONNRESET 10054
#define WSASYSNOTREADY 10091
#define MAKEWORD(low, high) static_cast<WORD>(((high) << 8) | (low))

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

struct in_addr {
    ULONG s_addr;
};
struct sockaddr {
    USHORT sa_family;
    char sa_data[14];
};
struct sockaddr_in {
    SHORT sin_family;
    USHORT sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in layout");

// The host's C library declares its own fd_set and timeval; Winsock's have
// other layouts, so they take names of their own.
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_ISSET
#undef FD_CLR
#define fd_set wsa_fd_set
#define timeval wsa_timeval
#define FD_SETSIZE 64
struct fd_set {
    UINT fd_count;
    SOCKET fd_array[FD_SETSIZE];
};
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(s, set)                                                            \
    do {                                                                          \
        if ((set)->fd_count < FD_SETSIZE) (set)->fd_array[(set)->fd_count++] = (s); \
    } while (0)
int __WSAFDIsSet(SOCKET s, fd_set* set);
#define FD_ISSET(s, set) __WSAFDIsSet((s), (set))
struct timeval {
    LONG tv_sec;
    LONG tv_usec;
};

int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int size);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* size);
int select(int ignored, fd_set* readable, fd_set* writable, fd_set* failed, const timeval* timeout);
int recv(SOCKET s, char* buffer, int size, int flags);
int send(SOCKET s, const char* buffer, int size, int flags);
int setsockopt(SOCKET s, int level, int name, const char* value, int size);
// Ends one or both directions; a thread blocked in accept or recv on the
// socket returns.
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int getpeername(SOCKET s, sockaddr* address, int* size);
char* inet_ntoa(in_addr address);
struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
// The calling thread's result, until its next call; nullptr when the name
// does not resolve.
hostent* gethostbyname(const char* name);
USHORT htons(USHORT value);
ULONG htonl(ULONG value);
USHORT ntohs(USHORT value);
ULONG ntohl(ULONG value);
