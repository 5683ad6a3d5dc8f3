// The NDIS wrapper's hardware services for miniports of real chips: I/O
// port ranges, the interrupt and its synchronisation, the shutdown handler,
// the error log, the processor count and short stalls.
#pragma once

#include "ndis.h"

typedef CHAR CCHAR;
typedef ULONG NDIS_ERROR_CODE;

#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND ((NDIS_ERROR_CODE)0xC000138BL)
#define NDIS_ERROR_CODE_INTERRUPT_CONNECT ((NDIS_ERROR_CODE)0xC000138CL)
#define NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION ((NDIS_ERROR_CODE)0xC0001391L)

// Maps the ports [initialPort, initialPort + numberOfPorts) of the board's I/O
// space; *portOffset is where the first one is reached with the register calls.
NDIS_STATUS NdisMRegisterIoPortRange(PVOID* portOffset, NDIS_HANDLE miniportAdapterHandle, UINT initialPort,
                                     UINT numberOfPorts);
VOID NdisMDeregisterIoPortRange(NDIS_HANDLE miniportAdapterHandle, UINT initialPort, UINT numberOfPorts,
                                PVOID portOffset);

enum NDIS_INTERRUPT_MODE {
    NdisInterruptLevelSensitive = 0,
    NdisInterruptLatched = 1,
};
// The wrapper's interrupt object, kept by the miniport.
struct NDIS_MINIPORT_INTERRUPT {
    PVOID Record;
};
typedef NDIS_MINIPORT_INTERRUPT* PNDIS_MINIPORT_INTERRUPT;

// The vector goes to the kernel's system interrupt request as it stands
// (a GPIO pin request names its pin and edge). Each interrupt runs the
// miniport's DisableInterrupt (when it has one) and HandleInterrupt on the
// wrapper's interrupt thread, then acknowledges the interrupt.
NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE miniportAdapterHandle,
                                   UINT interruptVector, UINT interruptLevel, BOOLEAN requestIsr,
                                   BOOLEAN sharedInterrupt, NDIS_INTERRUPT_MODE interruptMode);
VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt);
// Runs the function while no interrupt handler runs.
typedef BOOLEAN (*PNDIS_SYNCHRONIZE_ROUTINE)(PVOID context);
BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE function,
                                      PVOID context);

typedef VOID (*ADAPTER_SHUTDOWN_HANDLER)(PVOID context);
VOID NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniportAdapterHandle, PVOID shutdownContext,
                                         ADAPTER_SHUTDOWN_HANDLER shutdownHandler);
VOID NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniportAdapterHandle);

// Recorded with the adapter's name; the values follow the count.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...);

CCHAR NdisSystemProcessorCount();
// Waits on the platform clock.
VOID NdisStallExecution(UINT microseconds);
