// The DCB's flag fields as the cellular ports set them: one record of named
// fields, written into the DCB's bit fields; the reserved bits stay.
#pragma once

#include <serial.h>
#include <windows.h>

struct SerialFlags {
    bool binary;
    bool parity;
    bool outxCtsFlow;
    BYTE dtrControl;  // DTR_CONTROL_*
    bool txContinueOnXoff;
    BYTE rtsControl;  // RTS_CONTROL_*
};

// Binary, parity checked, CTS flow, DTR on, RTS as the receive handshake:
// the parent port, the virtual ports and the USB modem's ports.
constexpr SerialFlags kHandshakeFlags = {true, true, true, DTR_CONTROL_ENABLE, true, RTS_CONTROL_HANDSHAKE};
// Binary, no flow control, DTR and RTS on: the AT dialogue at another rate.
constexpr SerialFlags kPlainFlags = {true, false, false, DTR_CONTROL_ENABLE, true, RTS_CONTROL_ENABLE};

// Every flag field of `dcb`: those the record names as it says, the rest
// (DSR flow and sensitivity, XON/XOFF, error and null characters, abort
// on error) off.
inline void SetSerialFlags(DCB* dcb, const SerialFlags& flags) {
    dcb->fBinary = flags.binary;
    dcb->fParity = flags.parity;
    dcb->fOutxCtsFlow = flags.outxCtsFlow;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = flags.dtrControl;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = flags.txContinueOnXoff;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = flags.rtsControl;
    dcb->fAbortOnError = 0;
}
