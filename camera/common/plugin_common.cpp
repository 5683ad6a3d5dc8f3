// The checked register access, the request checks and the control entry
// every plug-in shares.
#include "plugin_common.h"

#include <cstring>

namespace CAMERA_PLUGIN {

// The wait's outcome is fixed for the object's life: if I2cLock fails, nothing retries it, and
// every transfer returns false without touching the bus.
SensorBus::SensorBus() { held_ = I2cLock() != FALSE; }

SensorBus::~SensorBus() {
    if (held_) I2cUnLock();
}

bool SensorBus::Reset() {
    if (!held_) return false;
    // i2c_Reset takes and releases the same mutex. The owning thread may nest its waits, so this
    // object's hold outlasts the inner release. timedOut_ is never cleared, so a reset after a
    // time-out still returns false.
    if (!i2c_Reset()) timedOut_ = true;  // the unit cannot be reached
    return !timedOut_;
}

// A step's result: 1 ACK, 0 NAK, -1 time-out. Once the address was refused,
// the board library fails the transfer's bytes at once (-1): no time-out.
void SensorBus::Note(bool addressed, int result) {
    if (result == 0) nak_ = true;
    // Example: a refused address gives 0 and its two bytes give -1 each with addressed false. Only
    // nak_ is set, and the next transfer may still run.
    if (result < 0 && addressed) timedOut_ = true;
}

bool SensorBus::Write(int deviceByte, const BYTE* bytes, int count) {
    if (!Usable()) return false;
    // nak_ gathers refusals over the whole hold for Ok(), but the return value covers this
    // transfer alone. The old flag is set aside here and merged back before returning.
    bool before = nak_;
    nak_ = false;
    int address = i2c_SetSlaveAddr(deviceByte, 0);
    Note(true, address);
    // The loop needs no early exit: after a refused address or a time-out i2c_buserr is set, and
    // the remaining bytes fail at once without polling.
    for (int i = 0; i < count; ++i) Note(address == 1, i2c_WriteByte(bytes[i]));
    i2c_StopSeq();
    bool ok = !nak_ && !timedOut_;
    nak_ = nak_ || before;
    return ok;
}

bool SensorBus::WriteReg(int deviceByte, int reg, int value) {
    const BYTE bytes[2] = {BYTE(reg), BYTE(value)};
    return Write(deviceByte, bytes, 2);
}

bool SensorBus::Read(int deviceByte, int reg, BYTE* bytes, int count) {
    if (!Usable()) return false;
    bool before = nak_;
    nak_ = false;
    if (reg >= 0) {
        int address = i2c_SetSlaveAddr(deviceByte, 0);
        Note(true, address);
        Note(address == 1, i2c_WriteByte(reg));
        // The earlier NAK need not be merged back on this path, since timedOut_ alone keeps Ok()
        // false from here on.
        if (timedOut_) {  // no second wait on a hung bus
            i2c_StopSeq();
            return false;
        }
    }
    // The repeated start (after a refused write phase the library first
    // sends a stop and clears its error).
    int address = i2c_SetSlaveAddr(deviceByte, 1);
    Note(true, address);
    for (int i = 0; i < count; ++i) {
        // For a count of 3 the ack arguments are 1, 1, 0. After a time-out the rest of the buffer
        // fills with 0xFF.
        bytes[i] = BYTE(i2c_ReadByte(i + 1 < count ? 1 : 0));
        // 0xFF is also a value: a time-out shows in the error flag.
        if (address == 1 && i2c_buserr) timedOut_ = true;
    }
    i2c_StopSeq();
    bool ok = !nak_ && !timedOut_;
    nak_ = nak_ || before;
    return ok;
}

bool SensorBus::ReadReg(int deviceByte, int reg, BYTE* value) {
    // Read stores 0xFF in its buffer even when it fails, so a local byte keeps the caller's value
    // unchanged on failure.
    BYTE byte = 0;
    if (!Read(deviceByte, reg, &byte, 1)) return false;
    *value = byte;
    return true;
}

bool SetRequest(const BYTE* in, DWORD inSize, CameraControlRecord* record) {
    if (in == nullptr || inSize < 12) return false;
    // Zeroed first, so that a 12-byte request leaves param2 at 0.
    CameraControlRecord r{};
    std::memcpy(&r, in, inSize < sizeof r ? inSize : sizeof r);
    if ((r.type == CAMERA_TYPE_RESOLUTION || r.type == CAMERA_TYPE_REGISTER) && inSize < sizeof r) return false;
    *record = r;
    return true;
}

bool GetRequest(const BYTE* in, DWORD inSize, const BYTE* out, DWORD outSize, CameraControlRecord* record) {
    if (in == nullptr || inSize < sizeof(CameraControlRecord)) return false;
    if (out == nullptr || outSize < sizeof(CameraControlRecord)) return false;
    CameraControlRecord r;
    std::memcpy(&r, in, sizeof r);
    if (r.type != CAMERA_TYPE_REGISTER) return false;
    *record = r;
    return true;
}

BOOL AnswerGet(BYTE* in, const CameraControlRecord& record, DWORD value, PDWORD returned) {
    // param1 is echoed unmasked: a request for 0x112 reads register 0x12 but gets 0x112 back.
    CameraControlRecord reply{sizeof reply, CAMERA_TYPE_REGISTER, record.param1, value};
    std::memcpy(in, &reply, sizeof reply);
    if (returned != nullptr) *returned = sizeof reply;
    return TRUE;
}

namespace {

bool ReadRegister(SensorBus& bus, int reg, DWORD* value) {
    if (kSensorAccess.read != nullptr) return kSensorAccess.read(bus, reg, value);
    BYTE byte = 0;
    if (!bus.ReadReg(kSensorByte, reg, &byte)) return false;
    *value = byte;
    return true;
}

bool WriteRegister(SensorBus& bus, int reg, DWORD value) {
    if (kSensorAccess.write != nullptr) return kSensorAccess.write(bus, reg, value);
    return bus.WriteReg(kSensorByte, reg, int(value & kByteValueMask));
}

}  // namespace

BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    CameraControlRecord record;
    if (code == IOCTL_CAMERA_GET) {
        if (!GetRequest(in, inSize, out, outSize, &record)) return FALSE;
        // Taken only after the checks, so a malformed request never waits for the lock.
        SensorBus bus;
        DWORD value = 0;
        if (!ReadRegister(bus, int(record.param1 & kRegisterNumberMask), &value)) return FALSE;
        return AnswerGet(in, record, value, returned);
    }
    if (code != IOCTL_CAMERA_SET || !SetRequest(in, inSize, &record)) return FALSE;
    if (record.type == CAMERA_TYPE_REGISTER) {
        SensorBus bus;
        return WriteRegister(bus, int(record.param1 & kRegisterNumberMask), record.param2) ? TRUE : FALSE;
    }
    // No hold is taken here; Lensor's handlers, for instance, each open their own SensorBus.
    return kSensorAccess.set != nullptr ? kSensorAccess.set(record) : FALSE;
}

}  // namespace CAMERA_PLUGIN
