// The USB host driver's client interface: client registration, the entries a
// client driver exports, and the function table handed to its attach entry.
#pragma once

#include "windows.h"

// ---- Descriptors (the bytes a device sends, little-endian) ----------------
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
struct USB_DEVICE_REQUEST {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_DEVICE_REQUEST) == 8);

#define USB_DEVICE_DESCRIPTOR_TYPE 1
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 2
#define USB_INTERFACE_DESCRIPTOR_TYPE 4
#define USB_ENDPOINT_DESCRIPTOR_TYPE 5

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 1
#define USB_ENDPOINT_TYPE_BULK 2
#define USB_ENDPOINT_TYPE_INTERRUPT 3

#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Standard feature selectors.
#define USB_FEATURE_ENDPOINT_STALL 0
#define USB_FEATURE_REMOTE_WAKEUP 1

// ---- The device information the host driver keeps -------------------------
// Class-specific descriptors that follow a standard one are handed over as
// its extra bytes, unparsed.
struct USB_ENDPOINT {
    DWORD dwCount;
    USB_ENDPOINT_DESCRIPTOR Descriptor;
    const BYTE* lpbExtended;
    DWORD dwExtendedSize;
};
struct USB_INTERFACE {
    DWORD dwCount;
    USB_INTERFACE_DESCRIPTOR Descriptor;
    const BYTE* lpbExtended;
    DWORD dwExtendedSize;
    const USB_ENDPOINT* lpEndpoints;  // Descriptor.bNumEndpoints of them
};
struct USB_CONFIGURATION {
    DWORD dwCount;
    USB_CONFIGURATION_DESCRIPTOR Descriptor;
    const BYTE* lpbExtended;
    DWORD dwExtendedSize;
    DWORD dwNumInterfaces;  // entries of lpInterfaces (alternate settings included)
    const USB_INTERFACE* lpInterfaces;
};
struct USB_DEVICE {
    DWORD dwCount;
    USB_DEVICE_DESCRIPTOR Descriptor;
    const USB_CONFIGURATION* lpConfigs;  // Descriptor.bNumConfigurations of them
    const USB_CONFIGURATION* lpActiveConfig;
};
typedef const USB_DEVICE* LPCUSB_DEVICE;
typedef const USB_INTERFACE* LPCUSB_INTERFACE;
typedef const USB_ENDPOINT_DESCRIPTOR* LPCUSB_ENDPOINT_DESCRIPTOR;

// ---- Client registration ----------------------------------------------------
// 40 bytes; a field of 0xFFFFFFFF matches any device.
struct USB_DRIVER_SETTINGS {
    DWORD dwCount;  // sizeof (40)
    DWORD dwVendorId;
    DWORD dwProductId;
    DWORD dwReleaseNumber;
    DWORD dwDeviceClass;
    DWORD dwDeviceSubClass;
    DWORD dwDeviceProtocol;
    DWORD dwInterfaceClass;
    DWORD dwInterfaceSubClass;
    DWORD dwInterfaceProtocol;
};
static_assert(sizeof(USB_DRIVER_SETTINGS) == 40);
typedef USB_DRIVER_SETTINGS* LPUSB_DRIVER_SETTINGS;
typedef const USB_DRIVER_SETTINGS* LPCUSB_DRIVER_SETTINGS;
#define USB_NO_INFO 0xFFFFFFFFu

BOOL RegisterClientDriverID(LPCWSTR uniqueDriverId);
BOOL UnRegisterClientDriverID(LPCWSTR uniqueDriverId);
BOOL RegisterClientSettings(LPCWSTR driverLibFile, LPCWSTR uniqueDriverId, LPCWSTR reserved,
                            LPCUSB_DRIVER_SETTINGS settings);
BOOL UnRegisterClientSettings(LPCWSTR uniqueDriverId, LPCWSTR reserved, LPCUSB_DRIVER_SETTINGS settings);

// ---- Handles, flags, errors ----------------------------------------------
typedef struct USB_HANDLE__* USB_HANDLE;
typedef struct USB_PIPE__* USB_PIPE;
typedef struct USB_TRANSFER__* USB_TRANSFER;

#define USB_OUT_TRANSFER 0x00000000u
#define USB_IN_TRANSFER 0x00000080u
#define USB_NO_WAIT 0x00000100u
#define USB_SHORT_TRANSFER_OK 0x00000200u
#define USB_SEND_TO_DEVICE 0x00001000u
#define USB_SEND_TO_INTERFACE 0x00002000u
#define USB_SEND_TO_ENDPOINT 0x00004000u

// A transfer's USB error (bits the host controller reports).
#define USB_NO_ERROR 0x000u
#define USB_CRC_ERROR 0x001u
#define USB_STALL_ERROR 0x004u
#define USB_DEVICE_NOT_RESPONDING_ERROR 0x005u
#define USB_CANCELED_ERROR 0x100u
#define USB_NOT_COMPLETE_ERROR 0x101u  // status asked of a transfer that has none yet (or a bad handle)

// Notification codes handed to a client's notification routine.
#define USB_CLOSE_DEVICE 1

typedef DWORD (*LPTRANSFER_NOTIFY_ROUTINE)(LPVOID param);
typedef BOOL (*LPDEVICE_NOTIFY_ROUTINE)(LPVOID context, DWORD code, LPDWORD param1, LPDWORD param2);

// ---- The function table ------------------------------------------------
// A transfer with a notify routine returns at once; the routine runs on a
// host driver thread when the transfer completes (an abort completes it too;
// nothing runs after CloseTransfer). Without a routine and without
// USB_NO_WAIT the call returns when the transfer has completed. A transfer
// that could not be issued is 0 with the reason as the last error.
struct USB_FUNCS {
    DWORD dwCount;
    LPCUSB_DEVICE (*lpGetDeviceInfo)(USB_HANDLE device);
    USB_TRANSFER (*lpIssueVendorTransfer)(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param,
                                          DWORD flags, const USB_DEVICE_REQUEST* request, LPVOID buffer,
                                          ULONG physical);
    USB_TRANSFER (*lpIssueControlTransfer)(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param,
                                           DWORD flags, LPCVOID setup, DWORD length, LPVOID buffer,
                                           ULONG physical);
    USB_TRANSFER (*lpIssueBulkTransfer)(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                        DWORD length, LPVOID buffer, ULONG physical);
    USB_TRANSFER (*lpIssueInterruptTransfer)(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param,
                                             DWORD flags, DWORD length, LPVOID buffer, ULONG physical);
    BOOL (*lpSetInterface)(USB_HANDLE device, UCHAR interfaceNumber, UCHAR alternateSetting);
    USB_TRANSFER (*lpSetFeature)(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                 WORD feature, UCHAR index);
    USB_TRANSFER (*lpClearFeature)(USB_HANDLE device, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                   WORD feature, UCHAR index);
    USB_PIPE (*lpOpenPipe)(USB_HANDLE device, LPCUSB_ENDPOINT_DESCRIPTOR endpoint);
    BOOL (*lpClosePipe)(USB_PIPE pipe);
    BOOL (*lpResetPipe)(USB_PIPE pipe);
    BOOL (*lpIsPipeHalted)(USB_PIPE pipe, LPBOOL halted);
    // Bytes moved and the USB error; FALSE (error USB_NOT_COMPLETE_ERROR) while
    // the transfer has not completed or the handle is not a transfer.
    BOOL (*lpGetTransferStatus)(USB_TRANSFER transfer, LPDWORD bytesTransferred, LPDWORD error);
    BOOL (*lpIsTransferComplete)(USB_TRANSFER transfer);
    BOOL (*lpAbortTransfer)(USB_TRANSFER transfer, DWORD flags);
    BOOL (*lpCloseTransfer)(USB_TRANSFER transfer);
    BOOL (*lpResetDefaultPipe)(USB_HANDLE device);
    BOOL (*lpIsDefaultPipeHalted)(USB_HANDLE device, LPBOOL halted);
    BOOL (*lpSuspendDevice)(USB_HANDLE device, UCHAR interfaceIndex);
    BOOL (*lpResumeDevice)(USB_HANDLE device, UCHAR interfaceIndex);
    BOOL (*lpRegisterNotificationRoutine)(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE notify, LPVOID context);
    BOOL (*lpUnRegisterNotificationRoutine)(USB_HANDLE device, LPDEVICE_NOTIFY_ROUTINE notify, LPVOID context);
};
typedef const USB_FUNCS* LPCUSB_FUNCS;

// ---- The entries a client driver exports ------------------------------------
// "USBDeviceAttach": the host driver offers a plugged device; the client sets
// *acceptControl to TRUE when it takes it.
typedef BOOL (*LPUSB_DEVICE_ATTACH)(USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE usbInterface,
                                    LPCWSTR uniqueDriverId, LPBOOL acceptControl,
                                    LPCUSB_DRIVER_SETTINGS settings, DWORD reserved);
typedef BOOL (*LPUSB_INSTALL_DRIVER)(LPCWSTR driverLibFile);
typedef BOOL (*LPUSB_UNINSTALL_DRIVER)();
