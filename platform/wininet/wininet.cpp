// The module "WININET.DLL": its FTP entries over the host's sockets. Every
// connection logs in when it is made and moves its data in passive mode; a
// find lists the directory (MLSD, else LIST) and matches the pattern here.
#include "platform/recorder.h"
#include "platform/wininet.h"

#include <wininet.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../core/host_sockets.h"
#include "ftp_listing.h"
#include "platform/modules.h"

namespace platform::wininet {
namespace {

// What a server may send. A listing of an image folder (a few hundred
// entries of under 100 bytes each) fits many times over; a welcome or help
// text runs to tens of lines.
constexpr size_t kMaxListingBytes = 4 << 20;
// Counts parsed entries, not lines; List fails as a whole beyond it instead of returning a
// shortened directory.
constexpr size_t kMaxListingEntries = 16384;
constexpr size_t kMaxReplyLines = 1000;
// Bounds what ReadLine gathers while it waits for a line end.
constexpr size_t kMaxLineBytes = 64 << 10;

struct Connection;

// Base of whatever a handle can stand for. The kind is fixed at construction and must agree with
// the derived type, because Lookup and NetClose cast by it without a further check.
struct Object {
    enum class Kind { Internet, Connection, Find, File } kind;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
};

struct Internet : Object {
    Internet() : Object(Kind::Internet) {}
};

// One logged-in control connection. Finds and files hold it by shared_ptr, so its socket closes
// when the last of them and the handle table have let go, not necessarily at NetClose.
struct Connection : Object {
    Connection() : Object(Kind::Connection) {}
    ~Connection() override {
        if (control >= 0) host::Close(control);
    }
    // Held over a command together with its reply: replies carry no tag, so two threads' exchanges
    // would otherwise take each other's answers.
    std::mutex mu;
    int control = -1;
    uint32_t address = 0;
    std::string pending;  // bytes of the control connection not yet taken as lines
    // The final line of the latest reply read whole; OpenData takes the passive port from it.
    std::string lastReply;
    bool busy = false;       // a find or a file is open
    // Once set it stays set: new finds and files are refused, and the caller has to connect again.
    bool unsettled = false;  // a transfer was cut short: replies may be out of step
};

// A finished listing, filtered already. NetFindNext walks it without touching the network, yet the
// connection counts as busy until the find is closed.
struct Find : Object {
    Find() : Object(Kind::Find) {}
    std::shared_ptr<Connection> connection;
    std::vector<ListedFile> files;
    size_t next = 0;
};

// A download in progress. The data socket belongs to this object and is closed at the end of the
// data or, failing that, by the destructor.
struct File : Object {
    File() : Object(Kind::File) {}
    ~File() override {
        if (data >= 0) host::Close(data);
    }
    std::mutex mu;
    std::shared_ptr<Connection> connection;
    int data = -1;
    // Set when the data connection has ended, after which the closing reply is read; NetClose uses
    // it to tell whether that reply is still due.
    bool ended = false;
};

// Shared by the whole module and guarded by mu. Where locks nest, the order is file, connection,
// then this one, so it must not be held while taking either of the others.
struct State {
    std::mutex mu;
    std::map<uintptr_t, std::shared_ptr<Object>> handles;
    uintptr_t next = 0x00C10000;
    uint16_t defaultPort = INTERNET_DEFAULT_FTP_PORT;
    uint32_t timeoutMs = 30000;
    uint32_t replyMs = kMaxReplyMs;
    RecordWindow<std::string, 4096> commands;
};

State& S() {
    static State* s = new State;  // reached by threads that outlive statics
    return *s;
}

HINTERNET Insert(std::shared_ptr<Object> object) {
    std::lock_guard lock(S().mu);
    const uintptr_t h = S().next;
    // Handle values only go up and Reset does not set them back, so a stale handle does not come
    // to name a newer object.
    S().next += 4;
    S().handles[h] = std::move(object);
    return reinterpret_cast<HINTERNET>(h);
}

// The returned shared_ptr keeps the object alive for the running call even if another thread
// closes the handle meanwhile. An unknown handle and one of the wrong kind give different errors.
template <typename T>
std::shared_ptr<T> Lookup(HINTERNET handle, Object::Kind kind) {
    std::lock_guard lock(S().mu);
    auto it = S().handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == S().handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second->kind != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
}

// Takes the state lock, which is not recursive, so callers must not hold it. Widening before the
// multiplication keeps large time-outs from wrapping in 32 bits.
int64_t TimeoutUs() {
    std::lock_guard lock(S().mu);
    return int64_t(S().timeoutMs) * 1000;
}

// The real time by which a whole reply or listing must have arrived: the
// per-read time-out alone lets a server that keeps sending hold a call.
using Deadline = std::chrono::steady_clock::time_point;

// Counted from the moment of the call, so the replies and the listing data each get a full
// allowance of their own.
Deadline ReplyDeadline() {
    std::lock_guard lock(S().mu);
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(S().replyMs);
}

// Waits for data on `fd`: >0 bytes, 0 at the end, -1 on an error or time-out.
int RecvSome(int fd, void* buffer, int size, Deadline deadline = Deadline::max()) {
    int64_t waitUs = TimeoutUs();
    if (deadline != Deadline::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The shorter of the two waits wins: with a 30 s time-out and 2 s left it waits 2 s. Past
        // the deadline the wait is zero, which still takes data that has already arrived.
        waitUs = left < 0 ? 0 : left < waitUs ? left : waitUs;
    }
    bool ready = false;
    if (host::WaitReadable(&fd, 1, &ready, waitUs) != 1 || !ready) {
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return -1;
    }
    const int got = host::Recv(fd, buffer, size);
    if (got < 0) SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
    return got;
}

// A send may take just part of the text, so the loop goes on from what was accepted; zero counts
// as failure, or it could spin for ever.
bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const int n = host::Send(fd, text.data() + done, int(text.size() - done));
        if (n <= 0) {
            SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Takes one line without its CR LF. A read may bring several lines or half of one; whatever
// follows the first line end stays in pending for the next call.
bool ReadLine(Connection& c, std::string* line, Deadline deadline) {
    for (;;) {
        const size_t end = c.pending.find("\r\n");
        if (end != std::string::npos) {
            *line = c.pending.substr(0, end);
            c.pending.erase(0, end + 2);
            return true;
        }
        // Checked when no line end was found, before more is read, so pending can pass the bound
        // by one buffer at most.
        if (c.pending.size() > kMaxLineBytes) {
            SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
            return false;
        }
        char buffer[1024];
        const int got = RecvSome(c.control, buffer, sizeof buffer, deadline);
        if (got <= 0) {
            // An orderly close sets no error in RecvSome, so it is named here: a connection that
            // ends in the middle of a reply is an abort.
            if (got == 0) SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
            return false;
        }
        c.pending.append(buffer, size_t(got));
    }
}

bool IsCode(const std::string& line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

// The server's reply code (multi-line replies taken whole), or -1. A reply
// past its bounds leaves the rest of it unread: the connection is unsettled.
int ReadReply(Connection& c) {
    const Deadline deadline = ReplyDeadline();
    std::string line;
    if (!ReadLine(c, &line, deadline)) {
        c.unsettled = true;
        return -1;
    }
    if (!IsCode(line)) {
        SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
        return -1;
    }
    // A reply opening with "230-" runs on until a line starting with "230 ", with the same code
    // and a space. Lines between may begin with other digits and are skipped.
    const std::string code = line.substr(0, 3);
    if (line.size() > 3 && line[3] == '-') {
        std::string more;
        size_t lines = 1;
        do {
            if (++lines > kMaxReplyLines) {
                SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
                c.unsettled = true;
                return -1;
            }
            // The deadline was set once for the whole reply, so a slow trickle of lines does not
            // extend it.
            if (!ReadLine(c, &more, deadline)) {
                c.unsettled = true;
                return -1;
            }
        } while (!(more.size() >= 4 && more.compare(0, 3, code) == 0 && more[3] == ' '));
        line = more;
    }
    c.lastReply = line;
    return std::stoi(code);
}

// Sends one command and waits for its reply. Callers hold the connection's lock, except
// NetConnect, whose connection no other thread can see yet.
int Command(Connection& c, const std::string& text, bool secret = false) {
    {
        std::lock_guard lock(S().mu);
        // The command is recorded before it is sent, so failed sends appear too. A secret one
        // keeps just its verb, as in "PASS ****".
        S().commands.push_back(secret ? text.substr(0, text.find(' ')) + " ****" : text);
    }
    if (!SendAll(c.control, text + "\r\n")) return -1;
    return ReadReply(c);
}

// Compares the first digit: 227 / 100 is 2, a completed command. For a negative code the error set
// lower down is kept, so a time-out is not masked by the general error.
bool Failed(int code, int expectedClass, DWORD error = ERROR_INTERNET_EXTENDED_ERROR) {
    if (code < 0) return true;  // last error already set
    if (code / 100 == expectedClass) return false;
    SetLastError(error);
    return true;
}

std::string Narrow(LPCWSTR text) { return text == nullptr ? std::string() : ToUtf8(text); }

// A data connection in passive mode, to the control connection's own host
// (the address in the reply is not trusted).
int OpenData(Connection& c) {
    const int code = Command(c, "PASV");
    if (Failed(code, 2)) return -1;
    const size_t open = c.lastReply.find('(');
    unsigned v[6];
    if (open == std::string::npos ||
        std::sscanf(c.lastReply.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6 ||
        v[4] > 255 || v[5] > 255) {
        SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
        return -1;
    }
    const int fd = host::TcpSocket();
    // The port comes as two bytes, high one first: 19,137 means 19 * 256 + 137 = 5001. The bounds
    // above keep it within 16 bits.
    if (fd < 0 || host::Connect(fd, c.address, uint16_t(v[4] << 8 | v[5]), TimeoutUs()) != 0) {
        if (fd >= 0) host::Close(fd);
        SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
        return -1;
    }
    return fd;
}

// Runs a listing command; false when the server does not take it (`refused`).
bool ListWith(Connection& c, const std::string& verb, const std::string& directory, std::string* text,
              bool* refused) {
    *refused = false;
    // The data connection is made before the listing command goes out, since the server sends the
    // listing over it.
    const int data = OpenData(c);
    if (data < 0) return false;
    const int code = Command(c, directory.empty() ? verb : verb + " " + directory);
    // A 1xx reply announces the data. A result of -1 divides to 0 and lands here as well, with its
    // error already set and refused left false.
    if (code / 100 != 1) {
        host::Close(data);
        *refused = code >= 500;
        if (code >= 0) SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
        return false;
    }
    const Deadline deadline = ReplyDeadline();
    char buffer[4096];
    int got;
    while ((got = RecvSome(data, buffer, sizeof buffer, deadline)) > 0) {
        // Tested before appending, so text does not grow past the bound.
        if (text->size() + size_t(got) > kMaxListingBytes) {
            SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
            got = -1;
            break;
        }
        text->append(buffer, size_t(got));
    }
    // Closed before the final reply is read, on good and bad ends alike.
    host::Close(data);
    if (got < 0) {
        // The server's closing reply has not been read and would be taken for the answer to the
        // next command.
        c.unsettled = true;
        return false;
    }
    // The end of the data alone does not prove a whole listing; the server confirms it with a 2xx
    // reply.
    return !Failed(ReadReply(c), 2);
}

// Tries MLSD, whose format is fixed, and falls back to LIST when the server answers with a 5xx
// code. Other failures, such as a time-out or a 4xx reply, end the call without a second try.
bool List(Connection& c, const std::string& directory, std::vector<ListedFile>* files) {
    std::string text;
    bool refused = false;
    bool mlsd = true;
    if (!ListWith(c, "MLSD", directory, &text, &refused)) {
        if (!refused) return false;
        mlsd = false;
        text.clear();
        if (!ListWith(c, "LIST", directory, &text, &refused)) return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its line end; the text's end then closes it.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        auto file = mlsd ? ParseMlsdLine(line) : ParseListLine(line);
        // Headings, "." and ".." and unreadable lines are left out without failing the listing.
        if (!file) continue;
        if (files->size() == kMaxListingEntries) {
            files->clear();
            SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
            return false;
        }
        files->push_back(*file);
    }
    return true;
}

// Fills attributes, size and name and leaves the other fields zero. A size of 5 GiB splits into
// high 1 and low 0x40000000.
void Fill(const ListedFile& file, LPWIN32_FIND_DATAW data) {
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = file.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    data->nFileSizeHigh = DWORD(file.size >> 32);
    data->nFileSizeLow = DWORD(file.size);
    const std::u16string name = FromUtf8(file.name);
    // Keeps one place for the closing zero, so longer names are cut to 259 units.
    const size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    name.copy(data->cFileName, n);
    data->cFileName[n] = 0;
}

// Names sent on the control connection: a line break would start a command.
bool Clean(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// ---- The entries ------------------------------------------------------------

HINTERNET NetOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) { return Insert(std::make_shared<Internet>()); }

HINTERNET NetConnect(HINTERNET internet, LPCWSTR server, INTERNET_PORT port, LPCWSTR user, LPCWSTR password,
                     DWORD service, DWORD, DWORD_PTR) {
    if (!Lookup<Internet>(internet, Object::Kind::Internet)) return nullptr;
    if (service != INTERNET_SERVICE_FTP || server == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string name = Narrow(server), login = Narrow(user), secret = Narrow(password);
    // Both go into command lines, where a line break would end the command early.
    if (!Clean(login) || !Clean(secret)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto c = std::make_shared<Connection>();
    if (name.empty() || host::Resolve(name.c_str(), &c->address) != 0) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    // Port zero asks for the default, which SetDefaultPort can change.
    if (port == INTERNET_INVALID_PORT_NUMBER) {
        std::lock_guard lock(S().mu);
        port = S().defaultPort;
    }
    c->control = host::TcpSocket();
    if (c->control < 0 || host::Connect(c->control, c->address, port, TimeoutUs()) != 0) {
        SetLastError(ERROR_INTERNET_CANNOT_CONNECT);
        return nullptr;
    }
    // The server speaks first: its greeting has to be read before USER, or each later reply would
    // be matched to the wrong command. On any return from here on, dropping c closes the socket.
    if (Failed(ReadReply(*c), 2, ERROR_INTERNET_CANNOT_CONNECT)) return nullptr;
    int code = Command(*c, "USER " + (login.empty() ? std::string("anonymous") : login));
    // A 3xx reply asks for the password. A server that accepts the name outright answers 2xx, and
    // PASS is then not sent.
    if (code / 100 == 3) code = Command(*c, "PASS " + secret, true);
    if (Failed(code, 2, ERROR_INTERNET_LOGIN_FAILURE)) return nullptr;
    return Insert(c);
}

// Reads the whole directory at once, filters it and hands out the first match; the rest waits in
// the find.
HINTERNET NetFindFirst(HINTERNET connection, LPCWSTR searchFile, LPWIN32_FIND_DATAW data, DWORD, DWORD_PTR) {
    auto c = Lookup<Connection>(connection, Object::Kind::Connection);
    if (!c) return nullptr;
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string pattern = searchFile == nullptr || searchFile[0] == 0 ? "*.*" : Narrow(searchFile);
    for (char& ch : pattern)
        if (ch == '\\') ch = '/';
    const size_t slash = pattern.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash == 0 ? 1 : slash);
    std::string match = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    // A path that ends in a slash, such as "pics/", asks for everything in it.
    if (match.empty()) match.push_back('*');
    if (!Clean(directory)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(c->mu);
    // The check and the later setting of busy happen under one lock, so two threads cannot both
    // start a transfer.
    if (c->busy || c->unsettled) {
        SetLastError(ERROR_FTP_TRANSFER_IN_PROGRESS);
        return nullptr;
    }
    std::vector<ListedFile> files;
    if (!List(*c, directory, &files)) return nullptr;
    auto find = std::make_shared<Find>();
    find->connection = c;
    for (auto& f : files)
        if (MatchesPattern(match, f.name)) find->files.push_back(f);
    if (find->files.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        // No handle exists for an empty result, so busy must not have been set: nothing could
        // clear it.
        return nullptr;
    }
    Fill(find->files[0], data);
    // The caller already has entry 0, so NetFindNext starts with entry 1.
    find->next = 1;
    c->busy = true;
    return Insert(find);
}

BOOL NetFindNext(HINTERNET handle, LPVOID data) {
    auto find = Lookup<Find>(handle, Object::Kind::Find);
    if (!find) return FALSE;
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (find->next >= find->files.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(find->files[find->next++], static_cast<LPWIN32_FIND_DATAW>(data));
    return TRUE;
}

// Starts a download and leaves the data connection open for NetReadFile. Reading is the one access
// supported.
HINTERNET NetOpenFile(HINTERNET connection, LPCWSTR fileName, DWORD access, DWORD, DWORD_PTR) {
    auto c = Lookup<Connection>(connection, Object::Kind::Connection);
    if (!c) return nullptr;
    const std::string name = Narrow(fileName);
    if (access != GENERIC_READ) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (name.empty() || !Clean(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(c->mu);
    if (c->busy || c->unsettled) {
        SetLastError(ERROR_FTP_TRANSFER_IN_PROGRESS);
        return nullptr;
    }
    // Binary type comes first, so the server sends the bytes without line end conversion.
    if (Failed(Command(*c, "TYPE I"), 2)) return nullptr;
    auto file = std::make_shared<File>();
    file->data = OpenData(*c);
    if (file->data < 0) return nullptr;
    const int code = Command(*c, "RETR " + name);
    if (code / 100 != 1) {
        if (code >= 0) SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
        // Dropping file closes the data socket through its destructor, and the connection stays
        // free for another call.
        return nullptr;
    }
    file->connection = c;
    c->busy = true;
    return Insert(file);
}

// Fills the buffer until it is full or the data ends. Asking for 100 bytes with 40 left returns
// 40; the next call succeeds with 0, which tells the caller the file is done.
BOOL NetReadFile(HINTERNET handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    auto file = Lookup<File>(handle, Object::Kind::File);
    if (!file) return FALSE;
    if (bytesRead == nullptr || (buffer == nullptr && bytesToRead != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytesRead = 0;
    std::lock_guard lock(file->mu);
    DWORD got = 0;
    while (got < bytesToRead && !file->ended) {
        // Reads in pieces of at most 64 KiB, which also keeps the length within an int.
        const DWORD want = bytesToRead - got < 0x10000 ? bytesToRead - got : 0x10000;
        // No overall deadline here: a large file may take as long as it likes while each single
        // wait stays within the time-out.
        const int n = RecvSome(file->data, static_cast<BYTE*>(buffer) + got, int(want));
        if (n < 0) {
            file->connection->unsettled = true;
            return FALSE;
        }
        if (n > 0) {
            got += DWORD(n);
            continue;
        }
        // The data ended: the server says whether the transfer was whole.
        host::Close(file->data);
        file->data = -1;
        file->ended = true;
        // The file's lock is already held, so the connection's comes second; code that needs both
        // must keep this order.
        std::lock_guard connectionLock(file->connection->mu);
        if (Failed(ReadReply(*file->connection), 2, ERROR_INTERNET_CONNECTION_ABORTED)) {
            file->connection->unsettled = true;
            return FALSE;
        }
    }
    *bytesRead = got;
    return TRUE;
}

// Takes the handle out of the table first, so a second close of it fails, and then settles the
// object's effect on its connection.
BOOL NetClose(HINTERNET handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(S().mu);
        auto it = S().handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == S().handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Kept past the state lock on purpose: the steps below may wait for a connection whose
        // holder needs the state lock in Command, and holding both here could deadlock.
        object = it->second;
        S().handles.erase(it);
    }
    switch (object->kind) {
        case Object::Kind::Find: {
            auto find = std::static_pointer_cast<Find>(object);
            std::lock_guard lock(find->connection->mu);
            // The listing was read to its end before the find existed, so the connection can be
            // used again at once.
            find->connection->busy = false;
            break;
        }
        case Object::Kind::File: {
            auto file = std::static_pointer_cast<File>(object);
            std::lock_guard lock(file->connection->mu);
            file->connection->busy = false;
            if (!file->ended) file->connection->unsettled = true;  // a reply is still due
            break;
        }
        case Object::Kind::Connection: {
            auto c = std::static_pointer_cast<Connection>(object);
            std::lock_guard lock(c->mu);
            {
                std::lock_guard stateLock(S().mu);
                S().commands.push_back("QUIT");
            }
            // A parting courtesy: neither the result nor the server's reply is awaited. The socket
            // closes once no find or file shares the connection.
            SendAll(c->control, "QUIT\r\n");
            break;
        }
        case Object::Kind::Internet:
            break;
    }
    return TRUE;
}

// Ties the exported names to the functions above; Reset runs it on each call.
void Install() {
    using modules::Proc;
    modules::Register(u"WININET.DLL", {
                                          {"InternetOpenW", Proc(&NetOpen)},
                                          {"InternetConnectW", Proc(&NetConnect)},
                                          {"FtpFindFirstFileW", Proc(&NetFindFirst)},
                                          {"InternetCloseHandle", Proc(&NetClose)},
                                          {"InternetFindNextFileW", Proc(&NetFindNext)},
                                          {"FtpOpenFileW", Proc(&NetOpenFile)},
                                          {"InternetReadFile", Proc(&NetReadFile)},
                                      });
}

}  // namespace

void SetDefaultPort(uint16_t port) {
    std::lock_guard lock(S().mu);
    S().defaultPort = port;
}

// Applies to waits that start afterwards, since the value is read anew for each one.
void SetTimeoutMs(uint32_t ms) {
    std::lock_guard lock(S().mu);
    S().timeoutMs = ms;
}

void SetReplyTimeMs(uint32_t ms) {
    std::lock_guard lock(S().mu);
    S().replyMs = ms;
}

// Returned by value while the lock is held, so the caller's list does not change as further
// commands are recorded.
std::vector<std::string> Commands() {
    std::lock_guard lock(S().mu);
    return S().commands;
}

void Reset() {
    // Outlives the locked block, so the objects are destroyed, and their sockets closed, after the
    // state lock is released. No QUIT is sent for these connections.
    std::map<uintptr_t, std::shared_ptr<Object>> dropped;
    {
        std::lock_guard lock(S().mu);
        dropped.swap(S().handles);
        S().defaultPort = INTERNET_DEFAULT_FTP_PORT;
        S().timeoutMs = 30000;
        S().replyMs = kMaxReplyMs;
        S().commands.clear();
    }
    Install();
}

}  // namespace platform::wininet
