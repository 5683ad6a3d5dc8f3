// The USB-to-Ethernet adapter on the USB host port.
#include "usb_ethernet.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <ndis.h>
#include <windows.h>

#include "platform/ip_peer.h"
#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/usb.h"
#include "platform/uxe4512.h"
#include "platform/wire.h"

namespace platform::boot {
namespace {

// Starts the USB Ethernet miniport on a modelled adapter and proves the path with one ARP
// exchange. The request goes from ndis::Send through the driver and model onto the wire, where
// `host` answers it, and the reply comes back to the receiver callback, which wakes the waiting
// thread. An IpPeer serves at both ends: one answers as the host, the other builds the request.
// The model and callbacks refer to local objects, so they are unhooked before the function
// returns.
constexpr char16_t kDriver[] = u"UXETH.DLL";
constexpr char16_t kAdapter[] = u"uxethce1";

std::string MacText(const uint8_t* m) {
    char b[24];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

}  // namespace

void ReportUsbEthernet() {
    // This handle is kept until the driver has been uninstalled, so the early return on a failed
    // install has to free it too.
    HMODULE probe = LoadLibraryW(kDriver);
    if (probe == nullptr) return;  // not built into this program
    if (!usb::InstallDriver(kDriver)) {
        FreeLibrary(probe);
        std::printf("module: USB Ethernet driver: install failed\n");
        return;
    }
    // The far end of the cable: a host at 10.77.0.1.
    net::Wire wire;
    net::IpPeer host({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, net::Ipv4("10.77.0.1"));
    // Captures `host` and `wire` by reference, hence the DetachFar before they go out of scope. An
    // incoming frame may yield no answer or several.
    wire.AttachPeer([&](const net::Frame& f) {
        for (auto& answer : host.Answer(f)) wire.ToChip(answer);
    });
    auto model = std::make_shared<usb::Uxe4512Model>(&wire);
    // The link is queried once, soon after plugging in, so the model is given no negotiation
    // delay.
    model->SetNegotiationTime(0);
    usb::Device* device = usb::Plug(model);
    if (!usb::WaitOffered(device) || !ndis::Registered(kAdapter)) {
        std::printf("module: USB Ethernet: the adapter did not come up\n");
    } else {
        uint8_t mac[6] = {};
        // `media` starts at 1, which prints as down unless the query stores 0 for connected.
        ULONG speed = 0, media = 1, n = 0, needed = 0;
        ndis::Query(kAdapter, OID_802_3_CURRENT_ADDRESS, mac, 6, &n, &needed);
        ndis::Query(kAdapter, OID_GEN_LINK_SPEED, &speed, 4, &n, &needed);
        ndis::Query(kAdapter, OID_GEN_MEDIA_CONNECT_STATUS, &media, 4, &n, &needed);
        // NDIS gives link speed in units of 100 bit/s: 1000000 / 10000 prints as 100 Mbit/s.
        std::printf("module: USB Ethernet %s up: address %s, link %s\n", ToUtf8(kAdapter).c_str(), MacText(mac).c_str(),
                    media != 0 ? "down" : (std::to_string(speed / 10000) + " Mbit/s").c_str());

        // One frame out, its answer back: an ARP request for the host.
        const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST;
        // A miniport passes up just the frame types in its filter; the ARP reply comes as a
        // directed frame.
        ndis::Set(kAdapter, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &n, &needed);
        ndis::Set(kAdapter, OID_802_3_MULTICAST_LIST, nullptr, 0, &n, &needed);
        net::Mac ours;
        std::copy(mac, mac + 6, ours.begin());
        // Built with the adapter's own address, so the host's reply is directed to this adapter.
        net::IpPeer self(ours, net::Ipv4("10.77.0.2"));
        std::mutex lock;
        std::condition_variable answered;
        bool got = false;
        net::Mac hostMac{};
        // Runs under `lock`, which guards `got` and `hostMac`. Other frames leave `got` as it is,
        // so it stays true once the reply has come.
        ndis::SetReceiver(kAdapter, [&](const ndis::Frame& f) {
            std::lock_guard<std::mutex> guard(lock);
            if (net::IpPeer::ArpReply(f, host.ip(), &hostMac)) got = true;
            answered.notify_all();
        });
        NDIS_STATUS sent = NDIS_STATUS_FAILURE;
        // Sent after the receiver is set, so that a quick answer is not missed.
        ndis::Send(kAdapter, self.ArpRequest(host.ip()), &sent);
        {
            std::unique_lock<std::mutex> guard(lock);
            // The predicate covers a reply that came before the wait began as well as spurious
            // wake-ups; without a reply it gives up after five seconds.
            answered.wait_for(guard, std::chrono::seconds(5), [&] { return got; });
        }
        // The callback refers to locals of this block and must be removed before the block ends.
        ndis::SetReceiver(kAdapter, nullptr);
        if (got)
            std::printf("module: %s: ARP request for 10.77.0.1 sent, answered by %s\n", ToUtf8(kAdapter).c_str(),
                        MacText(hostMac.data()).c_str());
        else
            std::printf("module: %s: ARP request for 10.77.0.1 sent (status 0x%08X), no answer\n",
                        ToUtf8(kAdapter).c_str(), static_cast<unsigned>(sent));
    }
    // Both outcomes end here: the device goes first, then the wire's far end, the driver and the
    // library.
    usb::Unplug(device);
    wire.DetachFar();
    usb::UnInstallDriver(kDriver);
    FreeLibrary(probe);
}

}  // namespace platform::boot
