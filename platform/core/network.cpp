// GetNetworkParams and gethostbyname, answered from the identity tests set.
#include "platform/network.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <iphlpapi.h>
#include <winsock2.h>

namespace platform::network {
namespace {

// One identity, guarded by its mutex, answers both lookups: GetNetworkParams copies the host and
// domain names into the caller's buffer, and gethostbyname resolves that one host name to the set
// address. The functions in platform::network change the identity under the same mutex, so a
// lookup sees either the old or the new one whole.
struct Identity {
    std::mutex mu;
    std::string host = "Castrel";
    std::string domain = "local";
    std::string address = "192.168.1.20";
    bool failParams = false;
};

Identity& I() {
    static Identity* identity = new Identity;
    return *identity;
}

// "a.b.c.d" in network order; false when it is not one.
bool ParseDotted(const std::string& text, ULONG* address) {
    unsigned parts[4];
    char tail = 0;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    BYTE bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return false;
        bytes[i] = static_cast<BYTE>(parts[i]);
    }
    // The first number lands at the lowest address, which is network order on any host.
    memcpy(address, bytes, 4);
    return true;
}

}  // namespace

void SetIdentity(const std::string& host, const std::string& domain, const std::string& address) {
    std::lock_guard<std::mutex> hold(I().mu);
    I().host = host;
    I().domain = domain;
    I().address = address;
}

void FailNetworkParams(bool fail) {
    std::lock_guard<std::mutex> hold(I().mu);
    I().failParams = fail;
}

void Reset() {
    std::lock_guard<std::mutex> hold(I().mu);
    // Keep these equal to the initial values in Identity.
    I().host = "Castrel";
    I().domain = "local";
    I().address = "192.168.1.20";
    I().failParams = false;
}

}  // namespace platform::network

namespace net = platform::network;

DWORD GetNetworkParams(PFIXED_INFO info, PULONG size) {
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(net::I().mu);
    // Tested before the size, so a failing call leaves *size alone.
    if (net::I().failParams || net::I().host.empty()) return ERROR_NOT_SUPPORTED;
    if (info == nullptr || *size < sizeof(FIXED_INFO)) {
        *size = sizeof(FIXED_INFO);
        return ERROR_BUFFER_OVERFLOW;
    }
    // The zeroed tail terminates a name that strncpy cuts at its limit.
    memset(info, 0, sizeof(FIXED_INFO));
    strncpy(info->HostName, net::I().host.c_str(), MAX_HOSTNAME_LEN);
    strncpy(info->DomainName, net::I().domain.c_str(), MAX_DOMAIN_NAME_LEN);
    return ERROR_SUCCESS;
}

hostent* gethostbyname(const char* name) {
    struct Result {
        hostent entry;
        char name[MAX_HOSTNAME_LEN + 4];
        in_addr address;
        char* addresses[2];
        char* aliases[1];
    };
    // The returned pointers lead into this block, so they hold until the same thread's next
    // successful lookup; other threads have their own.
    static thread_local Result result;
    std::lock_guard<std::mutex> hold(net::I().mu);
    ULONG address = 0;
    if (name == nullptr || strcasecmp(name, net::I().host.c_str()) != 0 ||
        !net::ParseDotted(net::I().address, &address)) {
        return nullptr;
    }
    memset(&result, 0, sizeof(result));
    strncpy(result.name, net::I().host.c_str(), MAX_HOSTNAME_LEN);
    result.address.s_addr = address;
    result.addresses[0] = reinterpret_cast<char*>(&result.address);
    // aliases[0] and addresses[1] are still null from the memset and end their lists.
    result.entry = {result.name, result.aliases, AF_INET, 4, result.addresses};
    return &result.entry;
}
