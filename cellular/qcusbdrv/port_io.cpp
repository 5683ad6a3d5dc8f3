// A port's reads and writes: VDU through the rings, QCC as encapsulated
// commands and responses, QCN as queued request records.
#include "cdc_acm_regs.h"
#include "qc_driver.h"

namespace {

// The total of a time-out pair; INFINITE when either part is 0xFFFFFFFF or
// the total is 0.
DWORD TotalTimeout(DWORD constant, DWORD multiplier, DWORD length) {
    // Tested first, since 0xFFFFFFFF in either part means no limit and must not enter the sum.
    if (constant == INFINITE || multiplier == INFINITE) return INFINITE;
    // The product is formed in 64 bits so a large multiplier cannot wrap; constant 100, multiplier
    // 2 and length 50 give 200 ms.
    const ULONGLONG total = constant + static_cast<ULONGLONG>(multiplier) * length;
    // A sum of 0xFFFFFFFF or more also counts as no limit; the cast below would otherwise cut it
    // to a short wait.
    if (total == 0 || total >= INFINITE) return INFINITE;
    return static_cast<DWORD>(total);
}

DWORD Remaining(DWORD start, DWORD total) {
    if (total == INFINITE) return INFINITE;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32 ms.
    const DWORD spent = GetTickCount() - start;
    // The clamp to 0 is what ends the loops of Read and Write; a plain subtraction would wrap to a
    // very long wait.
    return spent >= total ? 0 : total - spent;
}

constexpr DWORD kFailed = static_cast<DWORD>(-1);

}  // namespace

DWORD UsbSerialPort::Read(BYTE* buffer, DWORD length) {
    // QCN leaves before the checks below because its buffer is a request record, which QueueQcn
    // checks by its own rules.
    if (type_ == kPortQcn) return QueueQcn(buffer, length, true);
    if (buffer == nullptr || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    if (FailUnusable()) return kFailed;
    if (type_ == kPortQcc) return ReadQcc(buffer, length);
    // The copy keeps one set of time-outs for the whole call, even if IoTimeouts stores new ones
    // while it waits.
    const COMMTIMEOUTS t = timeouts_;
    // This combination asks for a poll: the read returns what the ring holds now, possibly 0
    // octets, and does not wait.
    if (t.ReadIntervalTimeout == INFINITE && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        const int n = rx_.Read(buffer, length);
        if (n > 0) SetEvent(rxSpace_);
        return n > 0 ? static_cast<DWORD>(n) : 0;
    }
    // Interval and multiplier 0xFFFFFFFF with a constant: the first octets end the read.
    const bool firstOctets = t.ReadIntervalTimeout == INFINITE && t.ReadTotalTimeoutMultiplier == INFINITE &&
                             t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != INFINITE;
    const DWORD total = firstOctets ? t.ReadTotalTimeoutConstant
                                    : TotalTimeout(t.ReadTotalTimeoutConstant, t.ReadTotalTimeoutMultiplier, length);
    const DWORD start = GetTickCount();
    DWORD got = 0;
    // Each pass takes what is there before it waits, so octets already in the ring are returned
    // without touching the events.
    for (;;) {
        const int n = rx_.Read(buffer + got, length - got);
        if (n > 0) {
            got += static_cast<DWORD>(n);
            // Octets have left the ring, so whoever waits for room in it may go on.
            SetEvent(rxSpace_);
        }
        if (got == length || (firstOctets && got > 0)) break;
        // The rest of the time is worked out anew on each pass, so many small arrivals cannot
        // stretch the total.
        const DWORD wait = Remaining(start, total);
        if (wait == 0) break;
        // rxData_ may be set without new octets, as IoWaitMask does for a zero mask; the loop then
        // takes nothing and waits on.
        const HANDLE waits[2] = {rxData_, stop_};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (w == WAIT_TIMEOUT) continue;  // one more take, then the time is up
        if (w != WAIT_OBJECT_0 || !Usable()) {
            // Octets already taken out of the ring are handed over, since failing now would lose
            // them; only an empty read fails.
            if (got > 0) break;
            SetLastError(ERROR_INVALID_HANDLE);
            return kFailed;
        }
    }
    return got;
}

// No ring is involved: the call waits for response_ and then fetches the answer with one class
// request.
DWORD UsbSerialPort::ReadQcc(BYTE* buffer, DWORD length) {
    const COMMTIMEOUTS t = timeouts_;
    // Three cases as in Read: 0 polls, the constant alone, or the total; constant 500, multiplier
    // 1 and length 256 wait 756 ms.
    DWORD wait;
    if (t.ReadIntervalTimeout == INFINITE && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0)
        wait = 0;
    else if (t.ReadIntervalTimeout == INFINITE && t.ReadTotalTimeoutMultiplier == INFINITE)
        wait = t.ReadTotalTimeoutConstant;
    else
        wait = TotalTimeout(t.ReadTotalTimeoutConstant, t.ReadTotalTimeoutMultiplier, length);
    const HANDLE waits[2] = {response_, stop_};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait);
    if (w == WAIT_TIMEOUT) return 0;
    if (w != WAIT_OBJECT_0 || !Usable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return kFailed;
    }
    // The request length is a 16-bit field, so it is capped before the cast; 70000 would otherwise
    // become 4464.
    const WORD asked = static_cast<WORD>(length > cdc::kRequestLengthMost ? cdc::kRequestLengthMost : length);
    const int n = classPipe_->Request(cdc::kRequestFromInterface, cdc::kGetEncapsulatedResponse, 0,
                                      device_->interface1Number, buffer, asked, kRequestWaitMs);
    if (n < 0) return kFailed;
    // A caller with a small buffer can so fetch the rest with its next Read; a request that brings
    // 0 octets does not set the event, which ends the chain.
    if (n > 0) SetEvent(response_);  // more of the response may follow
    return static_cast<DWORD>(n);
}

DWORD UsbSerialPort::Write(const BYTE* buffer, DWORD length) {
    if (type_ == kPortQcn) return QueueQcn(const_cast<BYTE*>(buffer), length, false);
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    // An empty write succeeds without looking at the port's state, whereas Read refuses a zero
    // length.
    if (length == 0) return 0;
    if (FailUnusable()) return kFailed;
    if (type_ == kPortQcc) return WriteQcc(buffer, length);
    const DWORD total = TotalTimeout(timeouts_.WriteTotalTimeoutConstant, timeouts_.WriteTotalTimeoutMultiplier,
                                     length);
    const DWORD start = GetTickCount();
    DWORD put = 0;
    // The ring may take only a part: 3000 octets into an empty ring of 2048 leave 952 to wait for
    // txSpace_.
    for (;;) {
        const int n = tx_.Write(buffer + put, length - put);
        if (n > 0) {
            put += static_cast<DWORD>(n);
            SetEvent(txData_);
        }
        // Success means that the octets are in the ring, not that the device has them.
        if (put == length) break;
        const DWORD wait = Remaining(start, total);
        if (wait == 0) break;
        const HANDLE waits[2] = {txSpace_, stop_};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (w == WAIT_TIMEOUT) continue;
        if (w != WAIT_OBJECT_0 || !Usable()) {
            if (put > 0) break;
            SetLastError(ERROR_INVALID_HANDLE);
            return kFailed;
        }
    }
    return put;
}

DWORD UsbSerialPort::WriteQcc(const BYTE* buffer, DWORD length) {
    // One request carries at most 65535 octets; the caller learns how many went.
    const WORD sent = static_cast<WORD>(length > cdc::kRequestLengthMost ? cdc::kRequestLengthMost : length);
    DWORD wait = TotalTimeout(timeouts_.WriteTotalTimeoutConstant, timeouts_.WriteTotalTimeoutMultiplier, sent);
    // A control request is never left without a limit: with all time-outs 0 the total is INFINITE
    // and becomes 2000 ms.
    if (wait == INFINITE) wait = kRequestWaitMs;
    const int n = classPipe_->Request(cdc::kRequestToInterface, cdc::kSendEncapsulatedCommand, 0,
                                      device_->interface1Number, const_cast<BYTE*>(buffer), sent, wait);
    return n < 0 ? kFailed : static_cast<DWORD>(n);
}

// Puts the address of the caller's record in a ring, not a copy, so the record, its data and its
// event must stay valid until the event is set.
DWORD UsbSerialPort::QueueQcn(BYTE* buffer, DWORD length, bool read) {
    if (buffer == nullptr || length != 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    auto* request = reinterpret_cast<QcnRequest*>(buffer);
    if (request->event == nullptr || (request->data == nullptr && request->length > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    if (FailUnusable()) return kFailed;
    // The rings carry pointers here: reads queue in rx_ and writes in tx_, so rxSpace_ below
    // announces a read request, not free room.
    RingBuffer& ring = read ? rx_ : tx_;
    // All or nothing, because a pointer cut short would shift every later one in the ring.
    if (!ring.WriteWhole(reinterpret_cast<const BYTE*>(&request), sizeof request)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kFailed;
    }
    SetEvent(read ? rxSpace_ : txData_);
    // A teardown that came in between completes what it finds queued.
    if (!Usable()) CompleteQueuedRequests(ring);
    // The 4 only acknowledges the queueing; the octets moved appear later in the record's result.
    return 4;
}
