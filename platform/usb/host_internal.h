// The host driver's own records, shared by its files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace platform::usb {

// The parsed descriptors of one device: the records of usbdi.h point into
// these vectors and into the raw configuration bytes, so both stay put once
// built.
struct DeviceInfo {
    std::vector<std::vector<uint8_t>> raw;  // each configuration's bytes
    std::vector<std::vector<USB_ENDPOINT>> endpoints;  // per interface, all configurations in order
    std::vector<std::vector<USB_INTERFACE>> interfaces;  // per configuration
    std::vector<USB_CONFIGURATION> configs;
    USB_DEVICE device{};
};

// Builds the records from the descriptors. A descriptor shorter than 2
// octets or running past the end ends the walk: what is left is handed on as
// the extra bytes of the last record, and counts are what was found.
void ParseDescriptors(const std::vector<uint8_t>& deviceDescriptor, std::vector<std::vector<uint8_t>> configs,
                      int active, DeviceInfo* info);

// The usbmon capture.
struct CaptureEvent {
    uint64_t id;
    char type;          // 'S' submission, 'C' completion
    uint8_t transferType;  // usbmon: 1 interrupt, 2 control, 3 bulk
    uint8_t endpoint;   // with 0x80 for IN
    uint8_t deviceAddress;
    bool hasSetup;
    USB_DEVICE_REQUEST setup;
    int32_t status;     // 0, -EINPROGRESS at submission, -EPIPE ...
    uint32_t length;    // the transfer's length (submission) or octets moved (completion)
    const uint8_t* data;  // captured octets (may be null)
    uint32_t dataLength;
};
void Capture(const CaptureEvent& event);
bool Capturing();

}  // namespace platform::usb
