// The address banner: where viewers find the device, on a serial port.
#include "rfbsrv.h"

#include <cstdio>
#include <cstring>

#include <iphlpapi.h>
#include <serial.h>

namespace rfbsrv {
namespace {

// Builds one line of text with the device's host name, domain and IPv4 address, and writes it once
// to the COM port chosen by a setting. BuildBanner leaves an empty string when a lookup fails, so
// its callers can use the buffer whatever happened.
const ULONG kParamsBytes = 4096;

}  // namespace

void BuildBanner(char* banner, size_t size) {
    banner[0] = 0;
    auto* info = static_cast<FIXED_INFO*>(LocalAlloc(LPTR, kParamsBytes));
    if (info == nullptr) return;
    ULONG infoSize = kParamsBytes;
    if (GetNetworkParams(info, &infoSize) == ERROR_SUCCESS) {
        // Ends both names at the last byte of their arrays, so gethostbyname and snprintf cannot
        // read past them.
        info->HostName[sizeof(info->HostName) - 1] = 0;
        info->DomainName[sizeof(info->DomainName) - 1] = 0;
        const hostent* host = gethostbyname(info->HostName);
        if (host != nullptr && host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list != nullptr &&
            host->h_addr_list[0] != nullptr) {
            in_addr address;
            memcpy(&address, host->h_addr_list[0], sizeof(address));
            snprintf(banner, size, "Host: %s.%s IpAddr %s VNC waiting for connection....\n\r", info->HostName,
                     info->DomainName, inet_ntoa(address));
        }
    }
    LocalFree(info);
}

void AnnounceAddress() {
    const DWORD port = ReadSettingDword(u"IPAddrComPort", 0);
    // One digit names the device; other numbers name none.
    if (port < 1 || port > 9) return;
    WCHAR device[] = u"COM1:";
    // Replaces the digit in the template: a setting of 3 gives COM3:. The range test above keeps
    // this to one character.
    device[3] = static_cast<WCHAR>(u'0' + port);
    char banner[2 * MAX_HOSTNAME_LEN + 96];
    // An empty banner still opens and sets up the port, then writes zero bytes.
    BuildBanner(banner, sizeof(banner));
    HANDLE file = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Starts from the port's present settings, so members not assigned below keep their values.
    GetCommState(file, &dcb);
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.fParity = 1;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fTXContinueOnXoff = 1;
    SetCommState(file, &dcb);
    DWORD written = 0;
    WriteFile(file, banner, static_cast<DWORD>(strlen(banner)), &written, nullptr);
    CloseHandle(file);
}

}  // namespace rfbsrv
