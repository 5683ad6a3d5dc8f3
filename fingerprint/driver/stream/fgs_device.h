// The swipe sensor's stream driver "FGS1:": its entry points, the control
// codes of its contract with the fingerprint library, the shared frame
// memory, and the capture thread that turns DMA interrupts into messages
// for the worker (sensor_worker.h).
#pragma once

#include <windows.h>

#include "fgs_interface.h"
#include "sensor_chip.h"
#include "sensor_hardware.h"

constexpr DWORD kCaptureThreadPriority = 48;
constexpr DWORD kWorkerThreadPriority = 49;
constexpr DWORD kProbeBlockBytes = 120;
constexpr DWORD kMaxWriteBytes = 140;

DWORD_PTR FGS_Init(LPCWSTR activeKey, LPCVOID bindInfo);
BOOL FGS_Deinit(DWORD_PTR context);
DWORD_PTR FGS_Open(DWORD_PTR context, DWORD access, DWORD shareMode);
BOOL FGS_Close(DWORD_PTR open);
DWORD FGS_Read(DWORD_PTR open, LPVOID buffer, DWORD count);
DWORD FGS_Write(DWORD_PTR open, LPCVOID buffer, DWORD count);
DWORD FGS_Seek(DWORD_PTR open, LONG amount, DWORD method);
void FGS_PowerUp(DWORD_PTR context);
void FGS_PowerDown(DWORD_PTR context);
BOOL FGS_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned);
BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Power-cycles the sensor and reads its register dump: the chip id (0 when
// it does not answer within 1500 ms), and the dump's first bytes in `dump`.
DWORD DetectSensorChip(SensorDevice* device, BYTE (&dump)[kProbeBlockBytes]);
BOOL CreateSharedFrameMemory(SensorDevice* device);
DWORD SensorCaptureThread(LPVOID device);

// The chip object for a detected id, or 0 when the id has no class.
typedef SensorChip* (*SensorChipFactory)(DWORD id, HostLinkBase* link);
SensorChip* CreateDeviceChip(DWORD id, HostLinkBase* link);
// Replaces the factory (0: the board's own chips again).
void SetSensorChipFactory(SensorChipFactory factory);

// The capture thread's step after a DMA event: the data of the page the DMA
// has just left, or 0 when no page may be passed on (nothing ended, a bus
// error, an overrun, capture stopped). The read's block size and blocks as
// they were for that page go to the two counts when given.
BYTE* TakeCompletedPage(SensorDevice* device, DWORD* bytesPerBlock = nullptr, DWORD* blocks = nullptr,
                        DWORD* generation = nullptr);
// Whether no capture began or stopped since a page of `generation` was
// taken: one that did may have cleared the page or be refilling it.
bool CaptureStillCurrent(SensorDevice* device, DWORD generation);

// The driver's one device record.
SensorDevice* TheSensorDevice();
