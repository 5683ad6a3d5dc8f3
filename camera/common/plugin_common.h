// What every sensor plug-in shares, compiled into each one inside its own
// namespace (CAMERA_PLUGIN) over its own copy of the board library: the
// checked register access under one hold of "I2C--SEMAPHORE", the checks of
// a request's record, and the one IoctlCamera over the plug-in's own
// register access and controls.
#pragma once

#include "board_io.h"
#include "camera_plugin.h"

#ifndef CAMERA_PLUGIN
#error "CAMERA_PLUGIN names the plug-in whose copy this is"
#endif

namespace CAMERA_PLUGIN {

constexpr int kSensorByte = 0x42;
constexpr int kExpanderByte = 0x4E;

// A hold of the I2C lock and the transfers made under it. Each transfer
// sends the bytes the board library's own register routines send, and sees
// each result: a NAK is noted and later transfers still run; after a
// time-out (the bus hung) nothing more is sent. Without the lock nothing is
// sent at all: another holder's transfer must not be broken into.
class SensorBus {
public:
    SensorBus();
    ~SensorBus();
    SensorBus(const SensorBus&) = delete;
    SensorBus& operator=(const SensorBus&) = delete;

    // Resets the I2C unit (under this hold).
    bool Reset();
    // Start with the device byte, `count` bytes, stop.
    bool Write(int deviceByte, const BYTE* bytes, int count);
    bool WriteReg(int deviceByte, int reg, int value);
    // With reg >= 0: the register byte, then a repeated start; `count` bytes
    // read, all but the last acknowledged; stop.
    bool Read(int deviceByte, int reg, BYTE* bytes, int count);
    bool ReadReg(int deviceByte, int reg, BYTE* value);

    bool Held() const { return held_; }
    bool TimedOut() const { return timedOut_; }
    // Held, and every transfer answered.
    bool Ok() const { return held_ && !nak_ && !timedOut_; }

private:
    bool Usable() const { return held_ && !timedOut_; }
    void Note(bool addressed, int result);

    bool held_ = false;
    bool nak_ = false;
    bool timedOut_ = false;
};

// A SET record: at least 12 bytes, 16 for the types that read param2 (the
// resolution and register access); missing bytes read as 0.
bool SetRequest(const BYTE* in, DWORD inSize, CameraControlRecord* record);
// A GET record: 16 bytes of input (the reply goes there), type 2, and an
// output buffer of 16 bytes.
bool GetRequest(const BYTE* in, DWORD inSize, const BYTE* out, DWORD outSize, CameraControlRecord* record);
// Writes the reply of a GET into the input record.
BOOL AnswerGet(BYTE* in, const CameraControlRecord& record, DWORD value, PDWORD returned);

// A request's register number is its param1's low byte; a byte register
// takes the low byte of param2.
constexpr DWORD kRegisterNumberMask = 0xFF;
constexpr DWORD kByteValueMask = 0xFF;

// What a plug-in brings to the shared IoctlCamera; each plug-in defines its
// kSensorAccess.
struct SensorAccess {
    // A GET: the register's value. Null: one byte from the sensor.
    bool (*read)(SensorBus& bus, int reg, DWORD* value);
    // A register SET with param2 as the request gives it. Null: its low
    // byte to the sensor.
    bool (*write)(SensorBus& bus, int reg, DWORD value);
    // Every other SET type (the resolution, the plug-in's own controls).
    // Null: refused.
    BOOL (*set)(const CameraControlRecord& record);
};
extern const SensorAccess kSensorAccess;

// GET reads a register into the input record; SET writes a register or
// hands the record to the plug-in's controls; any other code is refused.
BOOL IoctlCamera(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);

}  // namespace CAMERA_PLUGIN
