// The module's AT dialogue on the parent port: start-up, rate, instances,
// shutdown. Results are matched as whole lines after the echo.
#include <serial.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base_port.h"
#include "serial_flags.h"

// Talks to the module in plain AT commands over the parent port, before the multiplexer takes the
// line and after it has given it back. SendAtCommand writes a command, gathers the answer by
// polling and lets MatchAnswer judge the lines so far. RunInitCommands brings the module up in a
// fixed order: rate, line control, configured commands, number of channels; RunDeinitCommands and
// SwitchOffModule are the way down. The state is in CBasePort: initialised and forcedOff decide
// how ModuleAlive answers, and usableChannels is handed on to the engine's start.
void ChanplexPrint(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    NKDbgPrintfW(u"%S", line);
}

// Writes value on success alone, so callers put the default in first and may ignore the result. A
// value of another type or size counts as missing.
bool ReadDword(LPCWSTR path, LPCWSTR name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = sizeof(DWORD), v = 0;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(DWORD)) return false;
    *value = v;
    return true;
}

bool ReadString(LPCWSTR path, LPCWSTR name, WCHAR* out, DWORD chars) {
    HKEY key = nullptr;
    if (chars == 0 || RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &key) != ERROR_SUCCESS) return false;
    // One character less than the buffer is offered, so the last one stays zero even if the stored
    // text has no terminator. Text that does not fit makes the query fail.
    DWORD type = 0, size = (chars - 1) * sizeof(WCHAR);
    memset(out, 0, chars * sizeof(WCHAR));
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    out[chars - 1] = 0;
    return r == ERROR_SUCCESS && type == REG_SZ;
}

bool ModuleAlive(CBasePort* p) {
    if (p->forcedOff) return false;
    // Until initialised is set, DSR is not consulted: the first commands go out whatever it shows.
    // Afterwards a dropped DSR or a failing status call means the module is gone.
    if (!p->initialised) return true;
    DWORD status = 0;
    return GetCommModemStatus(p->port, &status) && (status & MS_DSR_ON) != 0;
}

namespace {

// The log: CR and LF shown, lines of at most 199 characters.
void LogText(const char* prefix, const char* text) {
    char line[256];
    size_t used = 0;
    auto flush = [&] {
        line[used] = 0;
        ChanplexPrint("%s%s\r\n", prefix, line);
        used = 0;
        prefix = "Chanplex: ... ";
    };
    for (const char* c = text; *c != 0; c++) {
        const char* piece = *c == '\r' ? "<cr>" : *c == '\n' ? "<lf>" : nullptr;
        const size_t n = piece != nullptr ? 4 : 1;
        if (used + n > 199) flush();
        if (piece != nullptr) {
            memcpy(line + used, piece, 4);
        } else {
            line[used] = *c;
        }
        used += n;
    }
    flush();
}

enum class Match { None, Ok, Error };

// The complete lines of the answer: the echo of the command is skipped,
// "OK" and "0" succeed, "ERROR", "+CME ERROR: 21" and "4" fail; any other
// line (URCs, other errors) stays in the answer and decides nothing.
Match MatchAnswer(const char* answer, const char* command) {
    size_t echoLength = strlen(command);
    while (echoLength > 0 && (command[echoLength - 1] == '\r' || command[echoLength - 1] == '\n')) echoLength--;
    bool first = true;
    const char* at = answer;
    for (;;) {
        while (*at == '\n') at++;
        // A line counts once its CR has arrived. In "AT+IPR=115200\r\r\nOK\r\n" the first line is
        // the echo, the second is empty and the third is OK, so the result is Ok. Without the last
        // CR it is None and the caller reads on.
        const char* end = strchr(at, '\r');
        if (end == nullptr) return Match::None;  // not complete yet
        const size_t length = static_cast<size_t>(end - at);
        auto is = [&](const char* text) { return length == strlen(text) && memcmp(at, text, length) == 0; };
        if (length != 0) {
            const bool echo = first && length == echoLength && memcmp(at, command, length) == 0;
            first = false;
            if (!echo) {
                if (is("OK") || is("0")) return Match::Ok;
                if (is("ERROR") || is("+CME ERROR: 21") || is("4")) return Match::Error;
            }
        }
        at = end + 1;
    }
}

// The whole command goes out; a write that takes nothing within the port's
// write time-out fails.
bool WriteAll(HANDLE port, const char* text, DWORD length) {
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        if (!WriteFile(port, text + done, length - done, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

}  // namespace

// Makes up to repetitions + 1 attempts. OK ends them with TRUE, an error line with FALSE; a
// time-out, a failed read or a full buffer leads to the next attempt. An answer buffer of fewer
// than two bytes is replaced by the local one.
BOOL SendAtCommand(CBasePort* p, const char* text, DWORD timeoutMs, DWORD repetitions, char* answer,
                   DWORD answerSize) {
    if (text == nullptr || text[0] == 0) return TRUE;
    char own[128];
    char* buffer = answer != nullptr && answerSize > 1 ? answer : own;
    // One byte is held back and cleared with the rest, so the text MatchAnswer reads ends in a
    // zero even when the buffer is full.
    const DWORD capacity = (answer != nullptr && answerSize > 1 ? answerSize : sizeof own) - 1;
    for (DWORD attempt = 0; attempt <= repetitions; attempt++) {
        if (attempt > 0) Sleep(100);
        if (!ModuleAlive(p)) {
            ChanplexPrint("Chanplex: Module shutdown during initialization detected!\r\n");
            return FALSE;
        }
        LogText("Chanplex: Sending AT command: ", text);
        if (!WriteAll(p->port, text, static_cast<DWORD>(strlen(text)))) return FALSE;
        memset(buffer, 0, capacity + 1);
        DWORD used = 0;
        const DWORD start = GetTickCount();
        for (;;) {
            if (!ModuleAlive(p)) {
                ChanplexPrint("Chanplex: Module shutdown during initialization detected!\r\n");
                return FALSE;
            }
            DWORD got = 0;
            // OpenParentPort sets read time-outs that return at once with what is queued, so the
            // waiting is done by the Sleep below.
            if (!ReadFile(p->port, buffer + used, capacity - used, &got, nullptr)) break;
            used += got;
            if (got > 0) {
                const Match m = MatchAnswer(buffer, text);
                if (m == Match::Ok) {
                    LogText("Chanplex: Received OK response: ", buffer);
                    return TRUE;
                }
                if (m == Match::Error) {
                    LogText("Chanplex: Received ERROR response: ", buffer);
                    return FALSE;
                }
                if (used >= capacity) break;
            }
            if (GetTickCount() - start >= timeoutMs) {
                ChanplexPrint("Chanplex: AT command timeout\r\n");
                break;
            }
            Sleep(100);
        }
    }
    return FALSE;
}

namespace {

// Raises DTR, then polls CTS until the module shows it is ready. The 30 seconds include the first
// half second of sleep.
BOOL WaitModuleReady(CBasePort* p) {
    EscapeCommFunction(p->port, SETDTR);
    const DWORD start = GetTickCount();
    Sleep(500);
    for (;;) {
        DWORD status = 0;
        if (!GetCommModemStatus(p->port, &status)) return FALSE;
        if (status & MS_CTS_ON) {
            Sleep(200);
            return TRUE;
        }
        if (GetTickCount() - start >= 30000) return FALSE;
        Sleep(50);
    }
}

void SetWorkingDcb(DCB* dcb) {
    SetSerialFlags(dcb, kPlainFlags);
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
}

// Finds the rate the module listens at by sending the rate command itself at one candidate after
// another, in two passes. The trials use plain line settings; success restores the saved ones with
// the target rate. After a failure the trial settings stay, and AcquireMux closes the port.
BOOL SetModuleBaudRate(CBasePort* p, DWORD target) {
    char command[32];
    snprintf(command, sizeof command, "AT+IPR=%u\r", static_cast<unsigned>(target));
    DWORD errors = 0;
    ClearCommError(p->port, &errors, nullptr);
    DCB saved{};
    if (!GetCommState(p->port, &saved)) return FALSE;
    DCB working = saved;
    SetWorkingDcb(&working);
    EscapeCommFunction(p->port, SETDTR);
    EscapeCommFunction(p->port, SETRTS);
    ClearCommError(p->port, &errors, nullptr);
    Sleep(1000);
    const DWORD candidates[] = {target, 115200, 230400, 57600, 38400};
    DWORD answered = 0;
    for (int pass = 0; pass < 2 && answered == 0; pass++) {
        for (size_t i = 0; i < 5 && answered == 0; i++) {
            if (i > 0 && candidates[i] == target) continue;  // the target only first
            ClearCommError(p->port, &errors, nullptr);
            PurgeComm(p->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
            working.BaudRate = candidates[i];
            SetCommState(p->port, &working);
            if (SendAtCommand(p, command, 1000, 0, nullptr, 0)) answered = candidates[i];
        }
    }
    if (answered == 0) return FALSE;
    saved.BaudRate = target;
    SetCommState(p->port, &saved);
    PurgeComm(p->port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    ClearCommError(p->port, &errors, nullptr);
    // A module found at another rate has just been told to change, and gets a second before the
    // next command.
    if (answered != target) Sleep(1000);
    return TRUE;
}

// The values "InitCommand%d" or "DeinitCommand%d": a missing first one is
// skipped, the first gap after it ends the list.
BOOL RunCommandList(CBasePort* p, const char* name) {
    BOOL all = TRUE;
    for (int i = 0;; i++) {
        WCHAR valueName[32];
        char narrow[32];
        snprintf(narrow, sizeof narrow, "%s%d", name, i);
        for (size_t c = 0; c < sizeof narrow; c++) {
            valueName[c] = static_cast<WCHAR>(narrow[c]);
            if (narrow[c] == 0) break;
        }
        WCHAR value[513];
        if (!ReadString(p->registryPath, valueName, value, 513)) {
            if (i == 0) continue;
            break;
        }
        char command[513];
        size_t n = 0;
        // At most 511 characters are taken: CR and the zero then fill places 511 and 512 of the
        // buffer.
        for (; n < 511 && value[n] != 0; n++) command[n] = static_cast<char>(value[n]);
        command[n++] = '\r';
        command[n] = 0;
        // A refused command does not end the list; it makes the whole result FALSE.
        if (!SendAtCommand(p, command, 3000, 0, nullptr, 0)) all = FALSE;
    }
    return all;
}

// Raises the number of instances one step at a time from 4, so at the first refusal usableChannels
// is the last number accepted. Up to three channels are used without asking.
void ConfigureMuxInstances(CBasePort* p) {
    if (p->channels <= 3) {
        p->usableChannels = p->channels;
        return;
    }
    char answer[128];
    bool ucs2 = false;
    if (SendAtCommand(p, "AT+CSCS?\r", 3000, 0, answer, sizeof answer)) ucs2 = strstr(answer, "\"UCS2\"") != nullptr;
    p->usableChannels = 3;
    for (DWORD n = 4; n <= p->channels; n++) {
        char command[80];
        if (!ucs2) {
            snprintf(command, sizeof command, "AT^SCFG=\"MEopMode/Mux/Instances\",\"%u\"\r", static_cast<unsigned>(n));
        } else if (n < 10) {
            // In UCS2 a character is sent as four hex digits: 4 goes out as 0034 and 12 as
            // 00310032.
            snprintf(command, sizeof command, "AT^SCFG=\"MEopMode/Mux/Instances\",\"%04X\"\r",
                     static_cast<unsigned>('0' + n));
        } else {
            snprintf(command, sizeof command, "AT^SCFG=\"MEopMode/Mux/Instances\",\"%04X%04X\"\r",
                     static_cast<unsigned>('0' + (n / 10) % 10), static_cast<unsigned>('0' + n % 10));
        }
        if (!SendAtCommand(p, command, 3000, 0, nullptr, 0)) break;
        p->usableChannels++;
    }
}

}  // namespace

// EnableInitialization chooses whether the module's readiness and rate are worked out first.
// Without it the rate command goes out later, at the rate the port was opened with.
BOOL RunInitCommands(CBasePort* p, DWORD baud) {
    DWORD enable = 0;
    ReadDword(p->registryPath, u"EnableInitialization", &enable);
    if (enable != 0 && (!WaitModuleReady(p) || !SetModuleBaudRate(p, baud))) return FALSE;
    if (!SendAtCommand(p, "AT&S0\\Q3\r", 1000, 0, nullptr, 0)) {
        Sleep(2000);
        if (!SendAtCommand(p, "AT&S0\\Q3\r", 1000, 0, nullptr, 0)) return FALSE;
    }
    // From here ModuleAlive goes by DSR, so this waits until the module has accepted the &S0
    // command.
    p->initialised = 1;
    if (enable == 0) {
        char command[32];
        snprintf(command, sizeof command, "AT+IPR=%u\r", static_cast<unsigned>(baud));
        if (!SendAtCommand(p, command, 1000, 0, nullptr, 0)) return FALSE;
    }
    if (!RunCommandList(p, "InitCommand")) return FALSE;
    ConfigureMuxInstances(p);
    return TRUE;
}

// A module that is not alive counts as off. Otherwise the command must be accepted and CTS must
// drop within 60 seconds.
BOOL SwitchOffModule(CBasePort* p) {
    BOOL result = TRUE;
    if (ModuleAlive(p)) {
        result = FALSE;
        if (SendAtCommand(p, "AT^SMSO\r", 3000, 0, nullptr, 0)) {
            const DWORD start = GetTickCount();
            for (;;) {
                DWORD status = 0;
                if (!GetCommModemStatus(p->port, &status)) break;
                if ((status & MS_CTS_ON) == 0) {
                    result = TRUE;
                    break;
                }
                if (GetTickCount() - start >= 60000) break;
                Sleep(50);
            }
        }
    }
    // Stamped on failure too; AcquireMux keeps a new start two seconds away from it.
    p->switchOffTime = GetTickCount();
    return result;
}

BOOL RunDeinitCommands(CBasePort* p) {
    BOOL result = TRUE;
    // After an orderly StopMux initialised is 0, so the commands go out without a look at DSR. A
    // failure in the list does not keep the module from being switched off.
    if (ModuleAlive(p) && !RunCommandList(p, "DeinitCommand")) result = FALSE;
    DWORD shutdown = 0;
    ReadDword(p->registryPath, u"EnableShutdown", &shutdown);
    if (shutdown != 0 && !SwitchOffModule(p)) result = FALSE;
    return result;
}
