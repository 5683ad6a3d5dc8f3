// The wrapper's own records, shared by its files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis.h"

namespace platform::ndis {

struct Driver {
    HMODULE module = nullptr;
    std::u16string moduleName;
    bool registered = false;  // a miniport record was accepted
    NDIS50_MINIPORT_CHARACTERISTICS chars{};
    UCHAR major = 0;
};

struct SendRecord {
    uint64_t id = 0;
    PNDIS_PACKET packet = nullptr;  // the protocol's, null once done
    bool done = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
};

struct Adapter {
    std::u16string instance, miniport;
    Driver* driver = nullptr;
    Attributes attributes;
    bool attributesSet = false;
    bool live = false;     // Initialize succeeded, Halt not yet begun
    bool halted = false;   // Halt has returned (or Initialize failed)
    int activeCalls = 0;   // handler calls under way from the protocol side
    std::mutex serial;     // one handler at a time for a serialized miniport
    HANDLE hangThread = nullptr;
    HANDLE hangStop = nullptr;
    uint32_t hangChecks = 0;

    // The protocol side.
    std::map<PNDIS_PACKET, SendRecord> pending;  // by packet
    std::vector<SendRecord> finished;  // by id modulo its size: the outcomes of the latest sends
    std::deque<Frame> received;
    uint64_t receivedCount = 0;
    std::function<void(const Frame&)> receiver;
    int receiverCalls = 0;  // indications under way with a copy of the receiver
    bool hold = false;
    std::vector<PNDIS_PACKET> held;
    std::vector<StatusIndication> statuses;

    // A request the miniport pended.
    bool requestPending = false;
    bool requestDone = false;
    NDIS_STATUS requestStatus = NDIS_STATUS_SUCCESS;
};

// One lock for the wrapper's tables, never held across a miniport handler.
std::mutex& Lock();
std::condition_variable& Changed();

// The adapter whose Initialize or Halt runs on this thread (objects
// allocated then belong to it), else null.
Adapter*& CurrentAdapter();

// A live or halted adapter by its handle (lock held); null if unknown.
std::shared_ptr<Adapter> AdapterOf(NDIS_HANDLE handle);

// The live adapter of that name, else the latest one that had it (lock held).
std::shared_ptr<Adapter> LatestLocked(const std::u16string& instance);

void AddProblem(const std::string& line);  // takes the lock
void AddProblemLocked(const std::string& line);

// Objects still owned by an adapter after its Halt: one line each (lock not held).
std::vector<std::string> OwnedLeftovers(const Adapter* adapter);
void ResetObjects();
// The hardware services' share of both (hardware.cpp).
std::vector<std::string> HardwareLeftovers(const Adapter* adapter);
void ResetHardware();
// Puts "ndis.dll", the NDS stream driver, into the module table (ndis_device.cpp).
void InstallDeviceModule();
void ResetBindings();
void ResetConfiguration();
void ResetProtocol();

// A live adapter entered for a protocol-side call (Halt waits for it to be
// left); null when there is none of that name.
std::shared_ptr<Adapter> EnterForProtocolLocked(const std::u16string& instance);  // lock held
void LeaveForProtocol(const std::shared_ptr<Adapter>& adapter);

std::string Utf8(const std::u16string& s);

}  // namespace platform::ndis
