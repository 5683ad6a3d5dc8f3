// The driver's context block, one per instance, and the operations its
// files share: the controller core (can_controller.cpp), the ring and the
// parked frame (can_queue.cpp), the interrupt thread and the keyboard.
#pragma once

#include <windows.h>

#include "can_frame.h"

#define CAN_RING_SIZE 64u
#define CAN_REPLY_SLOTS 16u

struct CanDeviceContext {
    DWORD open;
    DWORD running;         // CanIst loops while set
    DWORD inPowerHandler;  // no locks, no pauses, saved bit timing
    HANDLE interruptEvent;
    HANDLE txEvent;
    HANDLE rxEvent;
    DWORD rxTimeout;
    DWORD txTimeout;
    DWORD arbLost;
    DWORD warningLimit;
    HANDLE rxMutex;  // "RxWarteSchlange"
    HANDLE txMutex;  // "TxWarteSchlange"
    CRITICAL_SECTION cs[3];  // 0: controller access; 1: the count of callers inside
    HWND notifyWindow;
    DWORD rxRead;
    DWORD rxWrite;
    DWORD rxCount;
    DWORD rxWaiting;
    CanFrame ring[CAN_RING_SIZE];
    volatile UCHAR* base;
    volatile UCHAR* frameWindow;  // register 16
    HANDLE mapping;
    DWORD keyboardId;
    DWORD keyboardMaskNot;
    CanFrame* txInProgress;
    CanFrame parked;
    DWORD parkedFlag;
    DWORD irq;
    DWORD baseAddress;
    DWORD priority;
    DWORD defaultAccept;
    DWORD defaultMask;
    DWORD defaultBitRate;
    DWORD statusCode;
    DWORD statusCopy;
    DWORD statusZero;  // reported in the status block
    DWORD statusOne;
    DWORD bitRate;  // kbit/s
    DWORD jumpWidth;
    DWORD clockDivider;
    DWORD acceptCode;
    DWORD acceptMask;
    DWORD btr0;
    DWORD btr1;
    CanFrame replySlots[CAN_REPLY_SLOTS];

    // Beyond the record's documented fields.
    CanFrame txCurrent;       // what txInProgress points at
    CanFrame savedBusError;   // the bus-error status frame of a transmission
    DWORD savedBusErrorValid;
    DWORD sysIntr;            // the system interrupt CanIst bound
    HANDLE istThread;
    HANDLE istStarted;        // CanIst's answer: bound or failed
    DWORD istBound;
    DWORD releaseCount;       // release-waiters, close and unload end waiting transmits
    DWORD callers;            // threads inside the control codes
    HANDLE keyLostEvent;      // "KeyLostEvent"
    HANDLE oemKeyEvent;       // "OemKeyEvent"
    volatile UCHAR* globalsPage;
    DWORD lastKeySequence;
};

// ---- Controller core ------------------------------------------------------
BOOL CanMapController(CanDeviceContext* ctx);
void CanUnmapController(CanDeviceContext* ctx);
BOOL CanTestRegisters(CanDeviceContext* ctx);
DWORD CanEnterResetMode(CanDeviceContext* ctx);
DWORD CanEnterOperatingMode(CanDeviceContext* ctx);
DWORD CanChipInit(CanDeviceContext* ctx);
void CanLoadBitTiming(CanDeviceContext* ctx, DWORD kbits, BOOL* fromOverride);
void CanSetBitRate(CanDeviceContext* ctx, DWORD kbits);
void CanSetAcceptance(CanDeviceContext* ctx, DWORD code, DWORD mask);
DWORD CanGetAcceptance(CanDeviceContext* ctx);
void CanReadStatus(CanDeviceContext* ctx);
BOOL CanTransmitFrame(CanDeviceContext* ctx, const CanFrame* frame);
BOOL CanReceiveFrame(CanDeviceContext* ctx, CanFrame* frame);
void CanQueueStatusFrame(CanDeviceContext* ctx, DWORD flags);
BOOL CanAnswerRemoteFrame(CanDeviceContext* ctx, const CanFrame* frame);
void CanMakeStatusFrame(CanDeviceContext* ctx, CanFrame* frame, DWORD status);
void CanWriteRegister(CanDeviceContext* ctx, DWORD index, DWORD value);
DWORD CanReadRegister(CanDeviceContext* ctx, DWORD index);
UCHAR CanReadReg(CanDeviceContext* ctx, int reg);
void CanWriteReg(CanDeviceContext* ctx, int reg, UCHAR value);
void CanSetSleep(CanDeviceContext* ctx, BOOL sleep);
void CanSetInterruptEnable(CanDeviceContext* ctx);
void CanLock(CanDeviceContext* ctx);
void CanUnlock(CanDeviceContext* ctx);

// ---- Ring, parked frame, flush --------------------------------------------
void CanRingPut(CanDeviceContext* ctx, const CanFrame* frame);
BOOL CanRingTake(CanDeviceContext* ctx, CanFrame* frame);
BOOL CanReceiveWaiting(CanDeviceContext* ctx, CanFrame* frame);
DWORD CanTransmitWaiting(CanDeviceContext* ctx, CanFrame* frame);
void CanSendParkedFrame(CanDeviceContext* ctx);
void CanFlush(CanDeviceContext* ctx, DWORD value);
void CanReleaseWaiters(CanDeviceContext* ctx);

// ---- Interrupt thread and keyboard ---------------------------------------
DWORD CanIst(LPVOID param);
void CanDeliverFrame(CanDeviceContext* ctx, const CanFrame* frame);
BOOL CanIsKeyboardFrame(CanDeviceContext* ctx, const CanFrame* frame);
void CanKeyboardFrame(CanDeviceContext* ctx, const CanFrame* frame);
void CanPostKeyWord(CanDeviceContext* ctx, BYTE key);
