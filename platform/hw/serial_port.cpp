// Serial ports on host pseudo-terminals, behind the device manager's names.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <streamdrv.h>

#include "platform/modules.h"

namespace platform::serial {
namespace {

struct Port {
    int master = -1;
    int slave = -1;  // held by the model, so what was written stays readable
    DCB dcb{};
    int sets = 0;
};

struct Ports {
    std::mutex mu;
    std::map<int, Port> ports;
};

Ports& P() {
    static Ports* p = new Ports;
    return *p;
}

DCB DefaultDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    return dcb;
}

// The index from the active key's "Name" ("COM3:").
DWORD_PTR ComInit(LPCWSTR activeKey, LPCVOID) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, activeKey, 0, 0, &key) != ERROR_SUCCESS) return 0;
    WCHAR name[8] = {};
    DWORD size = sizeof(name) - sizeof(WCHAR);
    DWORD type = 0;
    LONG result = RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || name[3] < u'1' || name[3] > u'9') return 0;
    int index = name[3] - u'0';
    std::lock_guard<std::mutex> hold(P().mu);
    return P().ports.count(index) != 0 ? static_cast<DWORD_PTR>(index) : 0;
}

BOOL ComDeinit(DWORD_PTR) { return TRUE; }
DWORD_PTR ComOpen(DWORD_PTR context, DWORD, DWORD) { return context; }
BOOL ComClose(DWORD_PTR) { return TRUE; }

DWORD ComWrite(DWORD_PTR open, LPCVOID buffer, DWORD bytes) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(P().mu);
        auto it = P().ports.find(static_cast<int>(open));
        if (it == P().ports.end()) return 0xFFFFFFFFu;
        fd = it->second.slave;
    }
    ssize_t n = ::write(fd, buffer, bytes);
    return n < 0 ? 0xFFFFFFFFu : static_cast<DWORD>(n);
}

BOOL ComIoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    std::lock_guard<std::mutex> hold(P().mu);
    auto it = P().ports.find(static_cast<int>(open));
    if (it == P().ports.end()) return FALSE;
    if (code == IOCTL_SERIAL_GET_DCB && out != nullptr && outSize >= sizeof(DCB)) {
        memcpy(out, &it->second.dcb, sizeof(DCB));
        if (returned != nullptr) *returned = sizeof(DCB);
        return TRUE;
    }
    if (code == IOCTL_SERIAL_SET_DCB && in != nullptr && inSize >= sizeof(DCB)) {
        memcpy(&it->second.dcb, in, sizeof(DCB));
        it->second.sets++;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

void RegisterModule() {
    modules::Register(u"Serial.dll", {{"COM_Init", modules::Proc(ComInit)},
                                      {"COM_Deinit", modules::Proc(ComDeinit)},
                                      {"COM_Open", modules::Proc(ComOpen)},
                                      {"COM_Close", modules::Proc(ComClose)},
                                      {"COM_Write", modules::Proc(ComWrite)},
                                      {"COM_IOControl", modules::Proc(ComIoControl)}});
}

}  // namespace

bool Attach(int index) {
    if (index < 1 || index > 9) return false;
    Port port;
    port.dcb = DefaultDcb();
    port.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.master < 0) return false;
    if (::grantpt(port.master) != 0 || ::unlockpt(port.master) != 0) {
        ::close(port.master);
        return false;
    }
    port.slave = ::open(::ptsname(port.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.slave < 0) {
        ::close(port.master);
        return false;
    }
    termios raw{};
    ::tcgetattr(port.slave, &raw);
    ::cfmakeraw(&raw);  // the bytes as written, no line discipline
    ::tcsetattr(port.slave, TCSANOW, &raw);
    {
        std::lock_guard<std::mutex> hold(P().mu);
        P().ports[index] = port;
    }
    RegisterModule();
    const std::u16string path = u"Drivers\\BuiltIn\\Serial" + std::u16string(1, static_cast<char16_t>(u'0' + index));
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD dwordIndex = static_cast<DWORD>(index);
    RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Serial.dll"), sizeof(u"Serial.dll"));
    RegSetValueExW(key, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"COM"), sizeof(u"COM"));
    RegSetValueExW(key, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwordIndex), 4);
    RegCloseKey(key);
    return ActivateDeviceEx(path.c_str(), nullptr, 0, nullptr) != nullptr;
}

std::string Read(int index, size_t size, uint32_t realTimeoutMs) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(P().mu);
        auto it = P().ports.find(index);
        if (it == P().ports.end()) return {};
        fd = it->second.master;
    }
    std::string out;
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(realTimeoutMs)) <= 0) break;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, size - out.size() < sizeof(buffer) ? size - out.size() : sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

DCB LastDcb(int index) {
    std::lock_guard<std::mutex> hold(P().mu);
    auto it = P().ports.find(index);
    return it == P().ports.end() ? DCB{} : it->second.dcb;
}

int DcbSets(int index) {
    std::lock_guard<std::mutex> hold(P().mu);
    auto it = P().ports.find(index);
    return it == P().ports.end() ? 0 : it->second.sets;
}

void Reset() {
    std::lock_guard<std::mutex> hold(P().mu);
    for (auto& [index, port] : P().ports) {
        ::close(port.slave);
        ::close(port.master);
    }
    P().ports.clear();
}

}  // namespace platform::serial

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    DWORD returned = 0;
    return dcb != nullptr && DeviceIoControl(file, IOCTL_SERIAL_GET_DCB, nullptr, 0, dcb, sizeof(DCB), &returned, nullptr);
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    return dcb != nullptr && DeviceIoControl(file, IOCTL_SERIAL_SET_DCB, dcb, sizeof(DCB), nullptr, 0, nullptr, nullptr);
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    DWORD returned = 0;
    return timeouts != nullptr && DeviceIoControl(file, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, timeouts,
                                                  sizeof(COMMTIMEOUTS), &returned, nullptr);
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    return timeouts != nullptr && DeviceIoControl(file, IOCTL_SERIAL_SET_TIMEOUTS, timeouts, sizeof(COMMTIMEOUTS),
                                                  nullptr, 0, nullptr, nullptr);
}
