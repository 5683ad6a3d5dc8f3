// Descriptor parsing: configuration bytes into the records of usbdi.h.
#include <algorithm>
#include <cstring>

#include "host_internal.h"

namespace platform::usb {
// Turns a device descriptor and raw configuration blocks into the linked records of a DeviceInfo.
// Each block is walked once, descriptor by descriptor, collecting interfaces, endpoints and the
// byte ranges that follow them; the records are linked to each other only after the vectors have
// stopped growing. The pointers lead into info's own vectors, raw included, so those must stay
// unchanged while the records are in use. An active index outside the list, such as -1, leaves
// lpActiveConfig null.
void ParseDescriptors(const std::vector<uint8_t>& deviceDescriptor, std::vector<std::vector<uint8_t>> configs,
                      int active, DeviceInfo* info) {
    info->raw = std::move(configs);
    std::memset(&info->device, 0, sizeof info->device);
    info->device.dwCount = sizeof(USB_DEVICE);
    // A short descriptor leaves the remaining fields zero; surplus bytes are dropped.
    std::memcpy(&info->device.Descriptor, deviceDescriptor.data(),
                std::min(deviceDescriptor.size(), sizeof(USB_DEVICE_DESCRIPTOR)));

    // First pass: how many interfaces each configuration holds and how many
    // endpoints each interface, so the vectors are sized before pointers are taken.
    info->configs.assign(info->raw.size(), USB_CONFIGURATION{});
    info->interfaces.assign(info->raw.size(), {});
    info->endpoints.clear();
    std::vector<std::vector<std::vector<USB_ENDPOINT>>> endpoints(info->raw.size());

    for (size_t c = 0; c < info->raw.size(); ++c) {
        const std::vector<uint8_t>& b = info->raw[c];
        USB_CONFIGURATION& config = info->configs[c];
        config.dwCount = sizeof(USB_CONFIGURATION);
        // Too short a block keeps a zeroed record with no interfaces, so configuration indexes
        // still line up.
        if (b.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) continue;
        std::memcpy(&config.Descriptor, b.data(), sizeof config.Descriptor);
        // A bLength of 0 or 1 would start the walk inside the two-byte descriptor header; one
        // beyond the block is cut to its end.
        size_t pos = std::max<size_t>(config.Descriptor.bLength, 2);
        if (pos > b.size()) pos = b.size();
        // Extras are recorded by offset first: the vectors still grow.
        struct Pending {
            int interfaceIndex, endpointIndex;  // -1: the configuration
            size_t start, end;
        };
        std::vector<Pending> extras;
        Pending current{-1, -1, pos, pos};
        std::vector<USB_INTERFACE>& ifs = info->interfaces[c];
        while (pos + 2 <= b.size()) {
            const uint8_t length = b[pos];
            const uint8_t type = b[pos + 1];
            // A length of 0 would not advance pos, and one past the end would read outside the
            // block.
            if (length < 2 || pos + length > b.size()) break;  // the rest goes to the last record
            // An alternate setting has its own interface descriptor and so becomes a separate
            // record. A descriptor that is too short makes no record, and its bytes count as extra
            // data.
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                current.end = pos;
                extras.push_back(current);
                USB_INTERFACE itf{};
                itf.dwCount = sizeof(USB_INTERFACE);
                std::memcpy(&itf.Descriptor, &b[pos], sizeof itf.Descriptor);
                ifs.push_back(itf);
                // Keeps endpoints[c] parallel to ifs, even for an interface without endpoints.
                endpoints[c].emplace_back();
                // Bytes from here to the next interface or endpoint belong to this interface. With
                // a 9-byte configuration, 9-byte interface, 9-byte class descriptor and 7-byte
                // endpoint, the interface's range is 18 to 27 and the endpoint's starts at 34.
                current = {static_cast<int>(ifs.size()) - 1, -1, pos + length, pos + length};
            } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                       !ifs.empty()) {
                current.end = pos;
                extras.push_back(current);
                USB_ENDPOINT ep{};
                ep.dwCount = sizeof(USB_ENDPOINT);
                std::memcpy(&ep.Descriptor, &b[pos], sizeof ep.Descriptor);
                endpoints[c].back().push_back(ep);
                current = {static_cast<int>(ifs.size()) - 1, static_cast<int>(endpoints[c].back().size()) - 1,
                           pos + length, pos + length};
            }
            pos += length;
        }
        current.end = b.size();
        extras.push_back(current);
        // The count found replaces the one declared, so it agrees with lpEndpoints.
        for (size_t i = 0; i < ifs.size(); ++i)
            ifs[i].Descriptor.bNumEndpoints = static_cast<UCHAR>(endpoints[c][i].size());
        for (const Pending& p : extras) {
            // An empty range leaves the pointer null and the size 0.
            if (p.end <= p.start) continue;
            const BYTE* at = b.data() + p.start;
            const DWORD size = static_cast<DWORD>(p.end - p.start);
            if (p.interfaceIndex < 0) {
                config.lpbExtended = at;
                config.dwExtendedSize = size;
            } else if (p.endpointIndex < 0) {
                ifs[p.interfaceIndex].lpbExtended = at;
                ifs[p.interfaceIndex].dwExtendedSize = size;
            } else {
                USB_ENDPOINT& ep = endpoints[c][p.interfaceIndex][p.endpointIndex];
                ep.lpbExtended = at;
                ep.dwExtendedSize = size;
            }
        }
    }
    // Now that nothing grows: the pointers.
    for (size_t c = 0; c < info->raw.size(); ++c)
        for (auto& list : endpoints[c]) info->endpoints.push_back(std::move(list));
    // Runs over the flattened lists in the order they were pushed: if the first configuration has
    // 2 interfaces, the second one's first interface takes list 2.
    size_t e = 0;
    for (size_t c = 0; c < info->raw.size(); ++c) {
        std::vector<USB_INTERFACE>& ifs = info->interfaces[c];
        for (USB_INTERFACE& itf : ifs) {
            const std::vector<USB_ENDPOINT>& list = info->endpoints[e++];
            itf.lpEndpoints = list.empty() ? nullptr : list.data();
        }
        info->configs[c].dwNumInterfaces = static_cast<DWORD>(ifs.size());
        info->configs[c].lpInterfaces = ifs.empty() ? nullptr : ifs.data();
    }
    info->device.Descriptor.bNumConfigurations = static_cast<UCHAR>(info->configs.size());
    info->device.lpConfigs = info->configs.empty() ? nullptr : info->configs.data();
    info->device.lpActiveConfig =
        active >= 0 && static_cast<size_t>(active) < info->configs.size() ? &info->configs[active] : nullptr;
}

}  // namespace platform::usb
