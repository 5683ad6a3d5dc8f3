// The USB modem's class interface by name: the communications class's
// requests, notifications, descriptors and bits (USB CDC 1.1, the abstract
// control model), and the products the driver takes. The driver reaches the
// module's class interface only through these names.
#pragma once

#include <windows.h>

namespace qcusb::cdc {

// ---- requests (CDC 1.1 6.2) ---------------------------------------------------------
// bmRequestType of a class request to an interface, both directions; the
// direction bit is that of every request type.
constexpr BYTE kRequestToInterface = 0x21;
constexpr BYTE kRequestFromInterface = 0xA1;
constexpr BYTE kRequestTypeIn = 0x80;

constexpr BYTE kSendEncapsulatedCommand = 0x00;
constexpr BYTE kGetEncapsulatedResponse = 0x01;
constexpr BYTE kSetControlLineState = 0x22;
constexpr BYTE kSendBreak = 0x23;

// SET_CONTROL_LINE_STATE's value (6.2.14).
constexpr WORD kLineDtr = 0x0001;
constexpr WORD kLineRts = 0x0002;
// SEND_BREAK's value: a break held until the next SEND_BREAK of 0 (6.2.15).
constexpr WORD kBreakUntilCleared = 0xFFFF;
constexpr WORD kBreakOff = 0x0000;
// The largest wLength of one request.
constexpr DWORD kRequestLengthMost = 0xFFFF;

// ---- notifications (6.3) -------------------------------------------------------------
// An 8-octet header (bmRequestType, bNotification, wValue, wIndex: the
// interface, wLength) and wLength data octets, on the interrupt endpoint.
constexpr DWORD kNotificationHeader = 8;
constexpr DWORD kNotifyType = 0;
constexpr DWORD kNotifyCode = 1;
constexpr DWORD kNotifyIndex = 4;
constexpr DWORD kNotifyLength = 6;
constexpr BYTE kResponseAvailable = 0x01;
constexpr BYTE kSerialState = 0x20;
constexpr BYTE kConnectionSpeedChange = 0x2A;
constexpr DWORD kSerialStateData = 2;
constexpr DWORD kSpeedChangeData = 8;
// SERIAL_STATE's bits (6.3.5).
constexpr WORD kStateRxCarrier = 0x0001;  // DCD
constexpr WORD kStateTxCarrier = 0x0002;  // DSR
constexpr WORD kStateRing = 0x0008;

// ---- descriptors (5.2.3) -------------------------------------------------------------
// The abstract control management functional descriptor: a class-specific
// interface descriptor; its capabilities octet follows the subtype.
constexpr BYTE kCsInterface = 0x24;
constexpr BYTE kAcmDescriptor = 0x02;
constexpr DWORD kDescriptorTypeAt = 1;
constexpr DWORD kDescriptorSubtypeAt = 2;
constexpr DWORD kAcmCapabilitiesAt = 3;
constexpr BYTE kAcmSendBreak = 0x04;  // the device takes SEND_BREAK

// The endpoint number within an endpoint address.
constexpr BYTE kEndpointNumberMask = 0x0F;

// The module's products the driver takes (of kModemVendor).
constexpr USHORT kModemProducts[] = {0x003E, 0x0040, 0x004A};

}  // namespace qcusb::cdc

namespace cdc = qcusb::cdc;  // the driver's short name for them
