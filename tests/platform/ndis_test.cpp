// The NDIS wrapper against a small loopback miniport of the test's own: its
// registration by "ImagePath", adapters by name, the configuration, sends,
// indications, the check-for-hang clock and what the wrapper reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ndis.h>
#include <nuiouser.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/wire.h"
#include "support/fault_loop.h"
#include "support/leftovers.h"

namespace {

// The first letter sits in the lowest byte, so the tag reads "TST!" in little-endian memory, the
// form in which the leak report must name it.
constexpr ULONG kTag = 'T' | ('S' << 8) | ('T' << 16) | ('!' << 24);

// How the loopback miniport misbehaves, for the wrapper to notice.
enum class Fault { None, CompleteTwice, NeverComplete, LeakMemory, LeakLock, LeakPool, HoldStatus, PendQuery };

// The state of one adapter. LoopInitialize creates it and hands it to the wrapper as the context,
// the handlers get it back from there, and LoopHalt deletes it. It owns a single receive packet
// over one 1514-byte buffer, a 14-byte Ethernet header plus 1500 bytes of data, so frames are
// looped back one at a time.
struct Loop {
    NDIS_HANDLE handle = nullptr;
    NDIS_SPIN_LOCK lock{};
    NDIS_HANDLE packetPool = nullptr, bufferPool = nullptr;
    PNDIS_PACKET rx = nullptr;
    PNDIS_BUFFER rxBuffer = nullptr;
    uint8_t* data = nullptr;
    // The instance's "Mode" value. LoopQuery adds it to 1500, which lets a test see from outside
    // which configuration an instance read.
    ULONG mode = 0;
    std::atomic<int> hangs{0};
    std::atomic<int> returned{0};
};

// Read by the handlers while they run, so a test sets it before the call it should affect. SetUp
// puts it back to None.
Fault g_fault = Fault::None;
// 5 or 4. It decides the send handler and the structure size in LoopDriverEntry and the attributes
// in LoopInitialize, so it must be set before the module is loaded.
UCHAR g_version = 5;
std::atomic<int> g_halts{0};
// What Initialize read from the configuration.
ULONG g_hex = 0;
// Overwritten by each LoopInitialize, so a test must check one instance's values before
// registering the next.
std::u16string g_text;
std::vector<uint8_t> g_address;

// FALSE says that the adapter is not hung, so the wrapper is never asked to reset it; the count
// alone shows that the clock is running.
BOOLEAN LoopCheck(NDIS_HANDLE context) {
    static_cast<Loop*>(context)->hangs++;
    return FALSE;
}

// Gives back what LoopInitialize took, the buffer and packet before the pools they came from and
// the Loop itself last, since it contains the lock. Each Leak fault skips exactly one of these
// steps.
VOID LoopHalt(NDIS_HANDLE context) {
    auto* l = static_cast<Loop*>(context);
    g_halts++;
    NdisFreeBuffer(l->rxBuffer);
    NdisFreePacket(l->rx);
    if (g_fault != Fault::LeakPool) NdisFreePacketPool(l->packetPool);
    NdisFreeBufferPool(l->bufferPool);
    if (g_fault != Fault::LeakLock) NdisFreeSpinLock(&l->lock);
    if (g_fault != Fault::LeakMemory) NdisFreeMemory(l->data, 1514, 0);
    delete l;
}

// Picks the Ethernet medium, copies the configuration out, registers the attributes and then takes
// its resources. A failed initialization gets no Halt call, so every error return must itself
// leave nothing allocated.
NDIS_STATUS LoopInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count, NDIS_HANDLE handle,
                           NDIS_HANDLE config) {
    UINT i = 0;
    while (i < count && media[i] != NdisMedium802_3) i++;
    // Decided before the Loop is created, so there is nothing to undo here.
    if (i == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selected = i;
    auto* l = new Loop;
    l->handle = handle;
    NDIS_STATUS s;
    NDIS_HANDLE cfg = nullptr;
    // A configuration that does not open is tolerated: mode stays 0 and initialization goes on.
    NdisOpenConfiguration(&s, &cfg, config);
    if (s == NDIS_STATUS_SUCCESS) {
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NDIS_STRING mode = NDIS_STRING_CONST("Mode"), hex = NDIS_STRING_CONST("Hex"), text = NDIS_STRING_CONST("Text");
        // Asking for an integer must work for both forms in the registry: loop1 stores "Mode" as a
        // dword 1, loop2 as the string "7". What p points to belongs to the open configuration, so
        // each value is copied out before it is closed.
        NdisReadConfiguration(&s, &p, cfg, &mode, NdisParameterInteger);
        if (s == NDIS_STATUS_SUCCESS) l->mode = p->ParameterData.IntegerData;
        NdisReadConfiguration(&s, &p, cfg, &hex, NdisParameterHexInteger);
        // The string "1a2B" must arrive as 0x1A2B. All ones marks a failed read, as for loop2,
        // which has no "Hex".
        g_hex = s == NDIS_STATUS_SUCCESS ? p->ParameterData.IntegerData : 0xFFFFFFFF;
        NdisReadConfiguration(&s, &p, cfg, &text, NdisParameterString);
        // Length counts bytes and the characters are two bytes wide, so "abc" has Length 6 and
        // gives 3 characters.
        g_text = s == NDIS_STATUS_SUCCESS ? std::u16string(p->ParameterData.StringData.Buffer,
                                                           p->ParameterData.StringData.Length / 2)
                                          : u"";
        PVOID address = nullptr;
        UINT length = 0;
        NdisReadNetworkAddress(&s, &address, &length, cfg);
        // Cleared first, so that a refused address leaves the list empty instead of showing the
        // previous instance's.
        g_address.clear();
        if (s == NDIS_STATUS_SUCCESS)
            g_address.assign(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + length);
        NdisCloseConfiguration(cfg);
    }
    // Makes l the context that the handlers receive. Version 5 registers as deserialized, which
    // means that the wrapper does not serialize calls and the miniport relies on its own lock.
    NdisMSetAttributesEx(handle, l, 0, g_version == 5 ? NDIS_ATTRIBUTE_DESERIALIZE : 0, NdisInterfaceInternal);
    // Each step undoes the ones before when it fails.
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&l->data), 1514, kTag) != NDIS_STATUS_SUCCESS) {
        delete l;
        return NDIS_STATUS_RESOURCES;
    }
    NdisAllocateSpinLock(&l->lock);
    // From here on s carries the first failure forward: each later step runs only if the one
    // before succeeded, and one block below undoes them all.
    NdisAllocatePacketPool(&s, &l->packetPool, 4, 16);
    if (s == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&s, &l->bufferPool, 4);
    if (s == NDIS_STATUS_SUCCESS) NdisAllocatePacket(&s, &l->rx, l->packetPool);
    if (s == NDIS_STATUS_SUCCESS) NdisAllocateBuffer(&s, &l->rxBuffer, l->bufferPool, l->data, 1514);
    // The handles start as nullptr, so only what was really obtained is freed. rxBuffer needs no
    // line here: its allocation is the last step, so if anything failed there is no buffer.
    if (s != NDIS_STATUS_SUCCESS) {
        if (l->rx != nullptr) NdisFreePacket(l->rx);
        if (l->bufferPool != nullptr) NdisFreeBufferPool(l->bufferPool);
        if (l->packetPool != nullptr) NdisFreePacketPool(l->packetPool);
        NdisFreeSpinLock(&l->lock);
        NdisFreeMemory(l->data, 1514, 0);
        delete l;
        return NDIS_STATUS_RESOURCES;
    }
    NdisChainBufferAtBack(l->rx, l->rxBuffer);
    // The 14 bytes are the Ethernet header: two 6-byte addresses and a 2-byte type.
    NDIS_SET_PACKET_HEADER_SIZE(l->rx, 14);
    return NDIS_STATUS_SUCCESS;
}

// Loops the frame back as a received one and completes the send.
void Loopback(Loop* l, PNDIS_PACKET packet) {
    // Finishing the send is left to the callers, which do it differently for each version. The
    // frame must fit the 1514 bytes of l->data, as nothing here limits the copy.
    UINT total = 0;
    PNDIS_BUFFER b = nullptr;
    NdisQueryPacket(packet, nullptr, nullptr, &b, &total);
    // data, rx and rxBuffer are shared by all sends of this adapter, so they are touched only
    // under the lock.
    NdisAcquireSpinLock(&l->lock);
    UINT at = 0;
    // The chain ends when NdisGetNextBuffer yields nullptr. A frame split into 100, 100 and 50
    // bytes is copied to offsets 0, 100 and 200.
    for (; b != nullptr; NdisGetNextBuffer(b, &b)) {
        PVOID va;
        UINT n;
        NdisQueryBuffer(b, &va, &n);
        std::memcpy(l->data + at, va, n);
        at += n;
    }
    // The buffer was allocated with 1514 bytes; its length must be set for each frame, or the
    // receiver would see the length of an earlier one.
    NdisAdjustBufferLength(l->rxBuffer, total);
    // NDIS_STATUS_RESOURCES means that the protocol must copy the data during the call and the
    // miniport has its packet back at once. With NDIS_STATUS_SUCCESS the protocol may keep the
    // packet until it comes back through LoopReturn.
    NDIS_SET_PACKET_STATUS(l->rx, g_fault == Fault::HoldStatus ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES);
    NdisMIndicateReceivePacket(l->handle, &l->rx, 1);
    NdisReleaseSpinLock(&l->lock);
}

// The version 5 path. It returns pending in every case; the real result travels through
// NdisMSendComplete, which normally has been called before the return. The two completion faults
// call it twice or not at all.
NDIS_STATUS LoopSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
    auto* l = static_cast<Loop*>(context);
    Loopback(l, packet);
    if (g_fault == Fault::NeverComplete) return NDIS_STATUS_PENDING;
    NdisMSendComplete(l->handle, packet, NDIS_STATUS_SUCCESS);
    if (g_fault == Fault::CompleteTwice) NdisMSendComplete(l->handle, packet, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_PENDING;
}

// The version 4 path. Each packet carries its own result in its status field, so there is no
// completion call and the sender sees success immediately.
VOID LoopSendPackets(NDIS_HANDLE context, PPNDIS_PACKET packets, UINT count) {
    for (UINT i = 0; i < count; i++) {
        Loopback(static_cast<Loop*>(context), packets[i]);
        NDIS_SET_PACKET_STATUS(packets[i], NDIS_STATUS_SUCCESS);
    }
}

VOID LoopReturn(NDIS_HANDLE context, PNDIS_PACKET) { static_cast<Loop*>(context)->returned++; }

// Answers a single OID. The needed size is written before the length check, so that a caller whose
// buffer is too short learns it: a length of 3 fails with 4 needed.
NDIS_STATUS LoopQuery(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                      PULONG needed) {
    auto* l = static_cast<Loop*>(context);
    if (oid != OID_GEN_MAXIMUM_FRAME_SIZE) return NDIS_STATUS_NOT_SUPPORTED;
    *needed = 4;
    if (length < 4) return NDIS_STATUS_BUFFER_TOO_SHORT;
    const ULONG v = 1500 + l->mode;
    std::memcpy(buffer, &v, 4);
    *written = 4;
    if (g_fault == Fault::PendQuery) {
        // The answer is already in the buffer; only the completion comes late, from another
        // thread. The lambda copies the handle rather than keeping l, so the detached thread never
        // touches the Loop.
        std::thread([h = l->handle] {
            Sleep(5);
            NdisMQueryInformationComplete(h, NDIS_STATUS_SUCCESS);
        }).detach();
        return NDIS_STATUS_PENDING;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS LoopSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS LoopReset(PBOOLEAN, NDIS_HANDLE) { return NDIS_STATUS_NOT_RESETTABLE; }

// Runs once per load of the module and not per adapter, so a changed g_version takes effect only
// after the module has been unloaded.
NDIS_STATUS LoopDriverEntry(PVOID driver, PVOID path) {
    NDIS_HANDLE wrapper = nullptr;
    NdisMInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c{};
    c.MajorNdisVersion = g_version;
    c.CheckForHangHandler = LoopCheck;
    c.HaltHandler = LoopHalt;
    c.InitializeHandler = LoopInitialize;
    c.QueryInformationHandler = LoopQuery;
    c.SetInformationHandler = LoopSet;
    c.ResetHandler = LoopReset;
    c.ReturnPacketHandler = LoopReturn;
    if (g_version == 5) c.SendHandler = LoopSend;
    else c.SendPacketsHandler = LoopSendPackets;
    // The size has to match the stated version, as the version 4 structure is the shorter one and
    // ends before the fields added in version 5.
    const UINT size = g_version == 5 ? sizeof(NDIS50_MINIPORT_CHARACTERISTICS) : sizeof(NDIS40_MINIPORT_CHARACTERISTICS);
    return NdisMRegisterMiniport(wrapper, &c, size);
}

class Ndis : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        g_fault = Fault::None;
        g_version = 5;
        g_halts = 0;
        // Registered in capitals while "ImagePath" uses lower case, so module names must match
        // without regard to case.
        platform::modules::Register(u"LOOPNIC.DLL", {{"DriverEntry", platform::modules::Proc(LoopDriverEntry)}});
        std::string error;
        // The two instances differ on purpose: loop1 has every value and an address with mixed
        // separators, loop2 has a "Mode" stored as text, no "Hex" or "Text", and an address one
        // digit short of twelve.
        ASSERT_TRUE(platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\loopnic]\n"
                                                 "\"ImagePath\"=\"loopnic.dll\"\n"
                                                 "[HKEY_LOCAL_MACHINE\\Comm\\loop1\\Parms]\n"
                                                 "\"Mode\"=dword:00000001\n"
                                                 "\"Hex\"=\"1a2B\"\n"
                                                 "\"Text\"=\"abc\"\n"
                                                 "\"NetworkAddress\"=\"02-00-5e:10-20-30\"\n"
                                                 "[HKEY_LOCAL_MACHINE\\Comm\\loop2\\Parms]\n"
                                                 "\"Mode\"=\"7\"\n"
                                                 "\"NetworkAddress\"=\"02005e10203\"\n",
                                                 &error))
            << error;
        // The baselines are taken once the module and registry are in place and before any adapter
        // exists, so whatever exceeds them later was left by an adapter.
        before_ = support::Leftovers::Now();
        live_ = platform::ndis::LiveObjects();
    }
    void TearDown() override {
        // Deregistering comes first because Halt is where leaks are noticed; only then is the list
        // of problems complete. The leftovers are compared after the wrapper's reset and before
        // the platform's, which could hide them.
        for (const auto& name : platform::ndis::Adapters()) platform::ndis::DeregisterAdapter(name);
        if (expectClean_) {
            const auto problems = platform::ndis::Problems();
            EXPECT_TRUE(problems.empty()) << problems.front();
        }
        platform::ndis::ClearProblems();
        platform::ndis::Reset();
        EXPECT_EQ(support::Leftovers::Now(), before_);
        platform::Reset();
    }

    support::Leftovers before_;
    platform::ndis::Live live_;
    // Turned off by the test that provokes problems on purpose; all others must end with none.
    bool expectClean_ = true;
};

using platform::ndis::Frame;

// The bytes run 3, 10, 17 and so on. As 7 is odd, the pattern repeats only after 256 bytes, so a
// lost, shifted or swapped piece of a frame shows up.
Frame TestFrame(size_t n) {
    Frame f(n);
    for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(i * 7 + 3);
    return f;
}

TEST_F(Ndis, RegistersByImagePathRunsDriverEntryOnceAndInitializeForEachInstance) {
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_hex, 0x1A2Bu);
    EXPECT_EQ(g_text, u"abc");
    EXPECT_EQ(g_address, (std::vector<uint8_t>{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}));
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop2"), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(g_address.empty()) << "11 digits are no address";
    EXPECT_EQ(platform::ndis::DriverEntries(u"loopnic.dll"), 1u);
    EXPECT_EQ(platform::ndis::Adapters(), (std::vector<std::u16string>{u"loop1", u"loop2"}));
    EXPECT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_FAILURE) << "registered already";

    // Each instance got its own configuration.
    for (const auto& [name, mode] : {std::pair{u"loop1", 1u}, std::pair{u"loop2", 7u}}) {
        ULONG v = 0, written = 0, needed = 0;
        EXPECT_EQ(platform::ndis::Query(name, OID_GEN_MAXIMUM_FRAME_SIZE, &v, 4, &written, &needed),
                  NDIS_STATUS_SUCCESS);
        // 1501 for loop1 and 1507 for loop2, while both are registered.
        EXPECT_EQ(v, 1500 + mode);
        EXPECT_EQ(written, 4u);
        EXPECT_EQ(platform::ndis::Query(name, OID_GEN_MAXIMUM_FRAME_SIZE, &v, 3, &written, &needed),
                  NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(needed, 4u);
    }
    const auto attributes = platform::ndis::AttributesOf(u"loop1");
    EXPECT_EQ(attributes.flags, NDIS_ATTRIBUTE_DESERIALIZE);
    EXPECT_EQ(attributes.ndisVersion, 5);
    // Each registered instance holds one load of the module, although DriverEntry ran only once
    // for the two.
    EXPECT_EQ(platform::modules::LoadCount(u"loopnic.dll"), 2);

    EXPECT_EQ(platform::ndis::DeregisterAdapter(u"loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_halts, 1);
    EXPECT_EQ(platform::ndis::DeregisterAdapter(u"loop1"), NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(platform::ndis::Query(u"loop1", OID_GEN_MAXIMUM_FRAME_SIZE, nullptr, 0, nullptr, nullptr),
              NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(platform::ndis::DeregisterAdapter(u"loop2"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(platform::modules::LoadCount(u"loopnic.dll"), 0);
    EXPECT_EQ(platform::ndis::LiveObjects(), live_);

    // A fresh load runs DriverEntry again.
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    // The count goes on over the unload: one entry for the first load and one for this.
    EXPECT_EQ(platform::ndis::DriverEntries(u"loopnic.dll"), 2u);
}

TEST_F(Ndis, RegistrationFailsWithoutImagePathModuleOrMedium) {
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\nomodule]\n\"ImagePath\"=\"absent.dll\"\n",
                                             &error));
    // The first name has no key and the second names a module that does not exist; both give the
    // same status.
    EXPECT_EQ(platform::ndis::RegisterAdapter(u"nokey", u"x1"), NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(platform::ndis::RegisterAdapter(u"nomodule", u"x1"), NDIS_STATUS_ADAPTER_NOT_FOUND);
    // LoopInitialize finds no Ethernet medium in the list. The failed registration must also give
    // back its load of the module, or the count below would stay at 1.
    platform::ndis::SetMediaOffered({NdisMediumWan});
    EXPECT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_FALSE(platform::ndis::Registered(u"loop1"));
    EXPECT_EQ(platform::modules::LoadCount(u"loopnic.dll"), 0);
    // Ethernet is now at index 1, so the wrapper has to use the index that LoopInitialize selected
    // and not simply the first medium.
    platform::ndis::SetMediaOffered({NdisMediumWan, NdisMedium802_3});
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(platform::ndis::AttributesOf(u"loop1").medium, NdisMedium802_3);
}

TEST_F(Ndis, FramesSentAsBufferChainsComeBackWhole) {
    for (UCHAR version : {5, 4}) {
        SCOPED_TRACE(int(version));
        g_version = version;
        ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
        for (size_t chunk : {0, 1, 100}) {
            const Frame f = TestFrame(250);
            NDIS_STATUS immediate = 0;
            const uint64_t id = platform::ndis::Send(u"loop1", f, &immediate, chunk);
            // LoopSend always answers pending, while LoopSendPackets has set each packet's status
            // by the time it returns.
            EXPECT_EQ(immediate, version == 5 ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS);
            ASSERT_TRUE(platform::ndis::WaitSendsDone(u"loop1"));
            EXPECT_TRUE(platform::ndis::Outcome(u"loop1", id).done);
            EXPECT_EQ(platform::ndis::Outcome(u"loop1", id).status, NDIS_STATUS_SUCCESS);
            const auto got = platform::ndis::TakeReceived(u"loop1");
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], f);
        }
        // One frame for each of the three chunk sizes. Taking frames does not lower the count, and
        // a new registration starts it at zero.
        EXPECT_EQ(platform::ndis::ReceivedCount(u"loop1"), 3u);
        // Unloads the module, so that the next round's DriverEntry picks up the new version.
        ASSERT_EQ(platform::ndis::DeregisterAdapter(u"loop1"), NDIS_STATUS_SUCCESS);
    }
}

TEST_F(Ndis, PacketsIndicatedWithoutResourcesAreHeldUntilReturned) {
    g_fault = Fault::HoldStatus;
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    // The context is the Loop itself, valid only until the adapter is deregistered.
    auto* loop = static_cast<Loop*>(platform::ndis::AttributesOf(u"loop1").context);
    platform::ndis::Send(u"loop1", TestFrame(60));
    EXPECT_EQ(loop->returned, 1) << "returned as soon as the indication returned";
    // From here the protocol keeps packets until ReturnHeld, so the count of returned ones stays
    // at 1 while one is held.
    platform::ndis::HoldPackets(u"loop1", true);
    platform::ndis::Send(u"loop1", TestFrame(60));
    EXPECT_EQ(platform::ndis::HeldPackets(u"loop1"), 1u);
    EXPECT_EQ(loop->returned, 1);
    // The miniport reuses its only packet while the protocol holds it.
    platform::ndis::Send(u"loop1", TestFrame(60));
    ASSERT_EQ(platform::ndis::Problems().size(), 1u);
    EXPECT_NE(platform::ndis::Problems()[0].find("indicated again while the protocol holds it"), std::string::npos);
    // This problem was expected; clearing it lets the check in TearDown pass.
    platform::ndis::ClearProblems();
    platform::ndis::ReturnHeld(u"loop1");
    // One return from before the hold plus one for each of the two indications held.
    EXPECT_EQ(loop->returned, 3);
}

TEST_F(Ndis, WhatTheMiniportDoesWrongIsReported) {
    expectClean_ = false;
    const struct {
        Fault fault;
        const char* problem;
    } cases[] = {
        {Fault::CompleteTwice, "not pending (completed twice?)"},
        {Fault::NeverComplete, "never completed"},
        {Fault::LeakMemory, "memory block of 1514 bytes, tag \"TST!\", not freed by Halt"},
        {Fault::LeakLock, "spin lock not freed by Halt"},
        {Fault::LeakPool, "packet pool of 4 not freed by Halt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        g_fault = c.fault;
        ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
        platform::ndis::Send(u"loop1", TestFrame(100));
        // Only a double completion is visible right after the send; the other faults can be
        // noticed only once the adapter halts.
        EXPECT_TRUE(platform::ndis::Problems().empty() || c.fault == Fault::CompleteTwice);
        ASSERT_EQ(platform::ndis::DeregisterAdapter(u"loop1"), NDIS_STATUS_SUCCESS);
        const auto problems = platform::ndis::Problems();
        bool found = false;
        // Searches all the reports for the text, as one fault may cause more than one.
        for (const auto& p : problems) found = found || p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << (problems.empty() ? std::string("no problem") : problems[0]);
        platform::ndis::ClearProblems();
    }
}

TEST_F(Ndis, CheckForHangRunsEveryTwoSecondsOfThePlatformClock) {
    // Switched on before the registration, so that the check's timer runs on virtual time from the
    // start.
    platform::clock::UseVirtualTime();
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(platform::clock::Settle());
    // The clock counts microseconds: 1,999,000 is one millisecond short of two seconds, so no
    // check may have run yet.
    platform::clock::Advance(1999000);
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(platform::ndis::HangChecks(u"loop1"), 0u);
    for (uint32_t n = 1; n <= 3; n++) {
        // The first step adds the missing millisecond, which brings the total to exactly
        // 2,000,000; each later step is a full period and must add exactly one check.
        platform::clock::Advance(n == 1 ? 1000 : 2000000);
        ASSERT_TRUE(platform::clock::Settle());
        EXPECT_EQ(platform::ndis::HangChecks(u"loop1"), n);
    }
}

TEST_F(Ndis, APendedQueryEndsWithItsCompletion) {
    g_fault = Fault::PendQuery;
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    ULONG v = 0, written = 0, needed = 0;
    // LoopQuery returned pending, yet Query reports success: it has to wait for the completion
    // from the other thread and pass on that status.
    EXPECT_EQ(platform::ndis::Query(u"loop1", OID_GEN_MAXIMUM_FRAME_SIZE, &v, 4, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(v, 1501u);
}

// Registers the adapter again and again with allocations refused, which drives LoopInitialize
// through its undo paths, and compares the live objects with the baseline after each run.
TEST_F(Ndis, EveryRefusedAllocationLeavesNothingBehind) {
    support::FaultLoop loop;
    loop.point = platform::faults::Point::Alloc;
    loop.body = [] { return platform::ndis::RegisterAdapter(u"loopnic", u"loop1") == NDIS_STATUS_SUCCESS; };
    loop.check = [&](const support::FaultRun& run) {
        // A run that succeeded leaves an adapter registered, and its objects would count as leaks
        // unless it is removed first.
        if (run.ok) {
            EXPECT_EQ(platform::ndis::DeregisterAdapter(u"loop1"), NDIS_STATUS_SUCCESS);
        }
        EXPECT_EQ(platform::ndis::LiveObjects(), live_);
    };
    for (auto kind : support::kFaultKinds) {
        loop.kind = kind;
        const auto result = support::RunFaultLoop(loop);
        EXPECT_TRUE(result.Clean()) << result;
        // Shows that allocations really were refused; without this the loop could pass having
        // tested nothing.
        EXPECT_GT(result.refused, 0u);
    }
}

// NDIS's own entry: "ndis.dll" from a key without a "Miniport" registers
// nothing, and binds registered adapters by name, for every NDS instance.
TEST_F(Ndis, TheNdsDeviceWithoutAMiniportBindsRegisteredAdapters) {
    std::string error;
    ASSERT_TRUE(platform::registry::LoadText("[HKEY_LOCAL_MACHINE\\Drivers\\NDIS]\n\"Dll\"=\"ndis.dll\"\n"
                                             "\"Prefix\"=\"NDS\"\n\"Index\"=dword:00000000\n",
                                             &error))
        << error;
    HANDLE device = ActivateDeviceEx(u"Drivers\\NDIS", nullptr, 0, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(platform::ndis::Adapters().empty());
    ASSERT_EQ(platform::ndis::RegisterAdapter(u"loopnic", u"loop1"), NDIS_STATUS_SUCCESS);
    // The name is made of the "Prefix" and the "Index" in the key above.
    HANDLE nds = CreateFileW(u"NDS0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nds, INVALID_HANDLE_VALUE);
    struct Case {
        DWORD code;
        std::u16string list;  // as sent, terminators included
        DWORD error;          // 0: success
        bool bound;           // "loop1" after the call
    };
    // The rows run in order and build on each other, since bound is the state left after each
    // call. The second row fails because of "ghost" but still unbinds loop1. The lengths are given
    // because the literals hold embedded zeros: "loop1" and its two terminators make 7 characters.
    const Case cases[] = {
        {IOCTL_NDIS_BIND_ADAPTER, std::u16string(u"loop1\0\0", 7), 0, true},
        {IOCTL_NDIS_UNBIND_ADAPTER, std::u16string(u"ghost\0loop1\0\0", 13), ERROR_FILE_NOT_FOUND, false},
        {IOCTL_NDIS_BIND_ADAPTER, std::u16string(u"loop1", 5), ERROR_INVALID_PARAMETER, false},  // no terminator
        {IOCTL_NDIS_BIND_ADAPTER, std::u16string(u"\0\0", 2), ERROR_INVALID_PARAMETER, false},   // no name
        {IOCTL_NDIS_BIND_ADAPTER, std::u16string(u"LOOP1\0\0", 7), 0, false},  // bound by its exact name
        {0x00170040u, std::u16string(u"loop1\0\0", 7), ERROR_INVALID_PARAMETER, false},
        {IOCTL_NDIS_BIND_ADAPTER, std::u16string(u"loop1\0\0", 7), 0, true},
    };
    for (const Case& c : cases) {
        std::u16string list = c.list;
        SetLastError(0);
        // The size is in bytes, so the 7-character list is sent as 14.
        const BOOL ok = DeviceIoControl(nds, c.code, list.data(), DWORD(list.size() * sizeof(char16_t)), nullptr, 0,
                                        nullptr, nullptr);
        EXPECT_EQ(ok == TRUE, c.error == 0) << std::hex << c.code;
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.code;
        }
        EXPECT_EQ(platform::ndis::IsBound(u"loop1"), c.bound) << std::hex << c.code;
    }
    const auto calls = platform::ndis::BindCalls();  // the unknown code is no bind call
    // Seven rows less the unknown code; the two malformed lists still count as calls. Index 1 is
    // therefore the "ghost" row and index 5 the last one.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].names, (std::vector<std::u16string>{u"ghost", u"loop1"}));
    EXPECT_FALSE(calls[1].result);
    EXPECT_TRUE(calls[5].result);
    CloseHandle(nds);
    EXPECT_TRUE(DeactivateDevice(device));
    EXPECT_TRUE(platform::ndis::Registered(u"loop1")) << "NDIS's own entry halts no adapter";
    // Resetting the wrapper must also forget the bindings and the recorded calls.
    platform::ndis::Reset();
    EXPECT_FALSE(platform::ndis::IsBound(u"loop1"));
    EXPECT_TRUE(platform::ndis::BindCalls().empty());
}

// 60 bytes is the shortest Ethernet frame without its checksum. Frames of 42 and 59 bytes grow to
// 60, and longer ones pass unchanged; the 42-byte one gains 18 zeros at its end.
TEST(Wire, PadsShortFramesTowardTheChipAndKeepsWhatTheChipSends) {
    platform::net::Wire wire;
    std::vector<Frame> atChip;
    wire.AttachChip([&](const Frame& f) { atChip.push_back(f); });
    for (size_t n : {42, 59, 60, 61, 1514}) wire.ToChip(TestFrame(n));
    ASSERT_EQ(atChip.size(), 5u);
    const size_t expected[] = {60, 60, 60, 61, 1514};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(atChip[i].size(), expected[i]);
    EXPECT_EQ(Frame(atChip[0].begin(), atChip[0].begin() + 42), TestFrame(42));
    EXPECT_EQ(Frame(atChip[0].begin() + 42, atChip[0].end()), Frame(18, 0));

    const Frame out = TestFrame(42);
    // No peer is attached yet, so the frame waits on the wire until it is taken. With a peer
    // attached, the same call delivers it directly.
    wire.FromChip(out.data(), out.size());
    EXPECT_EQ(wire.TakeFromChip(), std::vector<Frame>{out}) << "the chip side is not padded";
    Frame toPeer;
    wire.AttachPeer([&](const Frame& f) { toPeer = f; });
    wire.FromChip(out.data(), out.size());
    EXPECT_EQ(toPeer, out);
    // With the plug out a frame neither reaches the chip nor is counted, so both numbers stay at
    // 5.
    wire.SetPlugged(false);
    wire.ToChip(TestFrame(100));
    EXPECT_EQ(atChip.size(), 5u);
    EXPECT_EQ(wire.FramesToChip(), 5u);
}

// Detaching the far end waits for a peer call under way: its owner may go
// right after, and the call may still reach the wire.
TEST(Wire, DetachingTheFarEndWaitsForAPeerCallUnderWay) {
    platform::net::Wire wire;
    std::atomic<bool> inPeer{false}, release{false}, peerDone{false}, doneAtDetach{false};
    // Holds the call inside the peer until release is set, so that the detach is sure to start
    // while the call is still running.
    wire.AttachPeer([&](const Frame&) {
        inPeer = true;
        while (!release) std::this_thread::yield();
        peerDone = true;
    });
    const Frame out = TestFrame(60);
    std::thread sender([&] { wire.FromChip(out.data(), out.size()); });
    while (!inPeer) std::this_thread::yield();
    std::thread detacher([&] {
        wire.DetachFar();
        // Records whether the peer had finished at the moment DetachFar returned. A detach that
        // did not wait would read false here, because release is still unset.
        doneAtDetach = peerDone.load();
    });
    // Room for a detach that does not wait to return early; one that waits
    // cannot fail here however the threads run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    sender.join();
    detacher.join();
    EXPECT_TRUE(doneAtDetach);
}

}  // namespace
