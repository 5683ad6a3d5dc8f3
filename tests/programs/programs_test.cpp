// The host programs as a user meets them, each run as a process: the usage
// line, the errors of the command line, of the board state and of the port,
// each with its exit code, and what each program shows when it works.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftp_peer.h"
#include "image_test_util.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using programs::Process;

// A program's name as it prints it, which starts both its usage text and its error lines, with the
// path the build passes in. The tests compare the name literally, so it has to match the program's
// own spelling, capitals included.
struct Program {
    const char* name;
    const char* path;
};
// Tests that loop over this table hold every program in it to the same rules for help,
// command-line errors and board-state errors. A program added here needs a matching form in RunsOn
// if it takes more than a board state.
const Program kPrograms[] = {
    {"module", MODULE_PROGRAM},       {"rfbsrv", RFBSRV_PROGRAM},     {"Romburn", ROMBURN_PROGRAM},
    {"Netfetch", NETFETCH_PROGRAM},   {"Zov_Tools", ZOVTOOLS_PROGRAM}, {"Hivefill", HIVEFILL_PROGRAM},
    {"Slotpop", SLOTPOP_PROGRAM},     {"ZWLAN", ZWLAN_PROGRAM},
};

// A command line that runs the program on `state` and ends by itself.
std::vector<std::string> RunsOn(const Program& p, const std::string& state) {
    // Compared as a std::string, because == between two const char* compares addresses and not
    // text.
    const std::string name = p.name;
    // Romburn takes its tool's whole command line as one argument, so the options stay in a single
    // string. Split into several arguments they are a usage error with exit code 2.
    if (name == "Romburn") return {p.path, state, "/DR /Q /F\\r.img"};
    // Port 0 lets the system choose a free port, so tests running side by side do not compete for
    // a fixed one.
    if (name == "rfbsrv") return {p.path, "--port", "0", state};
    if (name == "Slotpop") return {p.path, state, "2"};
    if (name == "Hivefill") return {p.path, state, "/s /f:\\registry.ini /b"};
    return {p.path, state};
}

// The names of a folder's entries, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
    // A directory iterator gives no fixed order, so the names are sorted before they are compared
    // with a literal list. Only the folder's own entries are listed, not what lies in its
    // subfolders.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads in binary, so bytes and line ends come back unchanged. A file that cannot be opened gives
// "", so a check for expected text then fails instead of throwing.
std::string HostText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts newline characters, adding 0 or 1 for each character: "a\n" gives 1, and so does "a\nb".
// A count of 1 for an error text therefore also says that its line was ended.
size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Gives each test its own folder tree: state_ as the board state and an empty cwd to start
// programs in. Run keeps the latest process in last_, and Out and Err read from it, so they
// describe the last run only and need one before them.
class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // A parameterised test has '/' in its name, which would turn the one folder name below
        // into nested folders.
        for (char& c : name)
            if (c == '/') c = '_';
        // The process id separates test binaries running at once, and the test's name separates
        // the tests within one. The removal below clears what an earlier process with the same id
        // may have left.
        base_ = fs::path(::testing::TempDir()) / ("programs_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(base_);
        fs::create_directories(base_ / "cwd");
        state_ = (base_ / "state").string();
        fs::create_directories(state_);
        // Only these two files are copied, so a test starts with no flash.bin, registry.saved or
        // root folder. Tests that need root/ make it themselves.
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "registry.reg", fs::path(state_) / "registry.reg");
        fs::copy_file(fs::path(BOARDSTATE_DIR) / "regions.txt", fs::path(state_) / "regions.txt");
    }
    void TearDown() override { fs::remove_all(base_); }

    // Runs to the end in an empty working folder, which must stay empty.
    int Run(const std::vector<std::string>& args, Process** keep = nullptr) {
        // Replacing last_ destroys the previous Process, so a reference taken from Out() or Err()
        // does not outlive the next Run. Standard input is /dev/null here; tests that type answers
        // build a Process with a terminal instead.
        last_ = std::make_unique<Process>(args, Process::Input::Null, Cwd());
        // Wait reads both outputs to their end before it collects the exit status, so Out() and
        // Err() are complete once Run returns. A program killed by a signal gives -1.
        const int code = last_->Wait();
        // This is an EXPECT because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns int.
        EXPECT_TRUE(fs::is_empty(Cwd())) << "the program wrote into its working folder";
        if (keep != nullptr) *keep = last_.get();
        return code;
    }
    std::string Cwd() const { return (base_ / "cwd").string(); }
    const std::string& Out() const { return last_->out; }
    const std::string& Err() const { return last_->err; }

    fs::path base_;
    std::string state_;
    std::unique_ptr<Process> last_;
};

TEST_F(ProgramsTest, HelpIsTheUsageOnStdout) {
    for (const auto& p : kPrograms) {
        for (const char* help : {"--help", "-h"}) {
            EXPECT_EQ(Run({p.path, help}), 0) << p.name << " " << help;
            // rfind with position 0 can match at the very start only, so a result of 0 means
            // "starts with". The space after the name keeps a longer name with the same beginning
            // from passing.
            EXPECT_EQ(Out().rfind(std::string("usage: ") + p.name + " ", 0), 0u) << p.name << ": " << Out();
            EXPECT_EQ(Err(), "") << p.name;
        }
    }
}

// The module too: it has no default board state, so nothing is written
// into the folder it is started from.
TEST_F(ProgramsTest, NoArgumentsGiveTheUsageOnStderrAndExitCode2) {
    // A folder named boardstate is put where a program with a relative default would find it. If
    // one fell back to it, its exit code or the folder's list of entries would change.
    fs::create_directories(fs::path(Cwd()) / "boardstate");
    fs::copy_file(fs::path(state_) / "registry.reg", fs::path(Cwd()) / "boardstate" / "registry.reg");
    for (const auto& p : kPrograms) {
        // Run is not used here, since it demands an empty working folder and this one holds the
        // boardstate folder.
        last_ = std::make_unique<Process>(std::vector<std::string>{p.path}, Process::Input::Null, Cwd());
        EXPECT_EQ(last_->Wait(), 2) << p.name;
        EXPECT_EQ(Err().rfind(std::string("usage: ") + p.name + " ", 0), 0u) << p.name << ": " << Err();
        EXPECT_EQ(Out(), "") << p.name;
        EXPECT_EQ(Entries(fs::path(Cwd()) / "boardstate"), std::vector<std::string>{"registry.reg"}) << p.name;
    }
}

TEST_F(ProgramsTest, AnUnknownOptionIsOneLineOnStderr) {
    for (const auto& p : kPrograms) {
        // Exit code 2 stands for a wrong command line, 1 for a board state or port that cannot be
        // used. The board state passed here is a good one, so the option alone is at fault.
        EXPECT_EQ(Run({p.path, "--bogus", state_}), 2) << p.name;
        EXPECT_EQ(Err(), std::string(p.name) + ": unknown option --bogus (" + p.name + " --help shows the usage)\n");
        EXPECT_EQ(Out(), "") << p.name;
    }
}

TEST_F(ProgramsTest, AMissingOrUnreadableBoardStateIsOneLineOnStderrAndNothingIsMade) {
    const std::string missing = (base_ / "missing").string();
    const std::string file = (base_ / "plain_file").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any program looks at it.
    std::ofstream(file) << "x";
    const std::string noRegistry = (base_ / "empty").string();
    fs::create_directories(noRegistry);
    struct Case {
        std::string state;
        std::string problem;
    };
    const Case cases[] = {
        {missing, "board state " + missing + ": No such file or directory"},
        {file, "board state " + file + ": not a folder"},
        {noRegistry, "board state " + noRegistry + ": no registry.reg"},
    };
    for (const auto& c : cases) {
        for (const auto& p : kPrograms) {
            // RunsOn supplies otherwise valid arguments, so the run gets past the command line and
            // fails on the board state. The whole of stderr is compared below, which also rules
            // out a second line.
            EXPECT_EQ(Run(RunsOn(p, c.state)), 1) << p.name << " " << c.state;
            EXPECT_EQ(Err(), std::string(p.name) + ": " + c.problem + "\n") << p.name;
            EXPECT_EQ(Out(), "") << p.name;
        }
        // Checked after all programs have had the same bad path, so one that created the folder or
        // wrote into it is caught here, if it did not already change the next program's message.
        EXPECT_FALSE(fs::exists(missing)) << "a missing board state is not made";
        EXPECT_TRUE(fs::is_empty(noRegistry)) << "nothing is written into a board state that cannot be used";
    }
}

// A registry that does not load: refused before the root folder or a flash
// image is made.
TEST_F(ProgramsTest, ABrokenRegistryIsRefusedBeforeAnythingIsWritten) {
    // Appended, so everything before the bad line still loads. Refusing the file only at its end
    // must still leave no trace of the part already read.
    std::ofstream(fs::path(state_) / "registry.reg", std::ios::app) << "\nthis is no registry line\n";
    for (const auto& p : kPrograms) {
        EXPECT_EQ(Run(RunsOn(p, state_)), 1) << p.name;
        EXPECT_EQ(Err().rfind(std::string(p.name) + ": board state " + state_ + ": ", 0), 0u) << p.name << ": " << Err();
        EXPECT_NE(Err().find("registry.reg: line "), std::string::npos) << p.name << ": " << Err();
        EXPECT_EQ(Lines(Err()), 1u) << p.name << ": " << Err();
        EXPECT_EQ(Out(), "") << p.name;
        // The exact list shows that neither root/ nor flash.bin was made. The broken file stays in
        // place for the next program in the loop.
        EXPECT_EQ(Entries(state_), (std::vector<std::string>{"regions.txt", "registry.reg"})) << p.name;
    }
}

// Past the registry's or the flash's limits the module does not boot: one
// line on stderr, a non-zero end, and nothing written into the board state.
TEST_F(ProgramsTest, ABoardStatePastALimitIsOneLineAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::string registry, regions, reason;
    };
    const Case cases[] = {
        {"KeyName", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", "",
         "registry.reg: line 2: a key name has at most 255 characters"},
        {"Value", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"" + std::string(40000, 't') + "\"\n", "",
         "registry.reg: line 3: a value holds at most 65536 bytes"},
        {"Region", "REGEDIT4\n", "Flash Disk, 0x40000, 129, flash.bin, 0\n",
         "regions.txt line 1: a region holds at most 32 MiB"},
    };
    for (const Case& c : cases) {
        // Both files are replaced completely, so a case does not inherit the previous one's fault.
        // An empty regions.txt leaves the registry as the only thing to refuse.
        std::ofstream(fs::path(state_) / "registry.reg", std::ios::trunc) << c.registry;
        std::ofstream(fs::path(state_) / "regions.txt", std::ios::trunc) << c.regions;
        EXPECT_EQ(Run({MODULE_PROGRAM, state_}), 1) << c.name;
        EXPECT_EQ(Lines(Err()), 1u) << c.name << ": " << Err();
        EXPECT_NE(Err().find(c.reason), std::string::npos) << c.name << ": " << Err();
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(state_)) entries += e.path().filename() != "" ? 1 : 0;
        EXPECT_EQ(entries, 2u) << c.name << ": only registry.reg and regions.txt";
    }
}

// A listener of the test's own holds a loopback port.
class HeldPort {
public:
    // The address is zeroed, so bind gets port 0 and the system picks a free one, which
    // getsockname then reads back. If any step fails port_ stays 0, and the test has to check for
    // that before using it.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port_ = ntohs(a.sin_port);
    }
    // The port is held only as long as the object lives, so it must outlast the run that is meant
    // to find the port taken.
    ~HeldPort() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Gives a connected loopback socket that the caller has to close, or -1 with nothing left open.
int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ProgramsTest, RfbsrvOnATakenPortSaysSoAndEnds) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const std::string port = std::to_string(held.port());
    EXPECT_EQ(Run({RFBSRV_PROGRAM, "--port", port, state_}), 1);
    EXPECT_EQ(Err().rfind("rfbsrv: port " + port + " is taken: ", 0), 0u) << Err();
    EXPECT_EQ(Lines(Err()), 1u);
    EXPECT_EQ(Out(), "");
    // Text that is no number is a command-line error and ends with 2, while the taken port above
    // is a failure at run time and ends with 1.
    EXPECT_EQ(Run({RFBSRV_PROGRAM, "--port", "x1", state_}), 2);
    EXPECT_EQ(Err(), "rfbsrv: --port takes a port number, not x1\n");
}

TEST_F(ProgramsTest, RfbsrvSaysWhereItListensAndWhenAViewerComesAndGoes) {
    // The server keeps running until it is signalled, so it is held directly and not through Run,
    // which would wait for its end. If an ASSERT leaves the test early, the destructor kills it.
    Process server({RFBSRV_PROGRAM, "--port", "0", state_}, Process::Input::Null, Cwd());
    const std::string head = "rfbsrv: listening on 127.0.0.1:";
    // Waits for the end of the line, not its start, so the port number has arrived in full before
    // it is parsed.
    size_t at = server.WaitForOutput(" (Ctrl-C stops it)\n");
    ASSERT_NE(at, std::string::npos) << server.out << server.err;
    ASSERT_EQ(server.out.rfind(head, 0), 0u) << server.out;
    // stoi stops at the first character that is no digit, here the space before "(Ctrl-C", so the
    // rest of the line need not be cut off.
    const int port = std::stoi(server.out.substr(head.size()));
    ASSERT_GT(port, 0);
    // The second round shows that the server goes back to accepting after a viewer has left.
    for (int round = 0; round < 2; ++round) {
        const int viewer = Connect(uint16_t(port));
        ASSERT_GE(viewer, 0);
        char version[12];
        // MSG_WAITALL keeps recv waiting for all 12 bytes even if they arrive in pieces. The
        // buffer has no room for a terminating zero, so the string below is built with an explicit
        // length.
        ASSERT_EQ(::recv(viewer, version, sizeof version, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(version, 12), "RFB 003.005\n");
        // The search starts at the offset after the last match. Without it the second round would
        // be satisfied by the first round's identical line.
        at = server.WaitForOutput("rfbsrv: viewer connected from 127.0.0.1\n", at);
        ASSERT_NE(at, std::string::npos) << server.out;
        ::close(viewer);
        at = server.WaitForOutput("rfbsrv: viewer left\n", at);
        ASSERT_NE(at, std::string::npos) << server.out;
    }
    server.Signal(SIGINT);
    // Wait gives -1 for a process ended by a signal, so this expects SIGINT to kill the server and
    // not to be turned into a normal exit.
    EXPECT_EQ(server.Wait(), -1) << "Ctrl-C ends it";
    EXPECT_EQ(server.err, "");
    EXPECT_TRUE(fs::is_empty(Cwd()));
}

TEST_F(ProgramsTest, RomburnKeepsItsOwnHelpAndEndsNonZeroOnAnOptionItDoesNotKnow) {
    // The options come as two arguments where one string is expected, so the command line is
    // refused with 2 before the tool's own options are looked at.
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/DR", "/Q"}), 2);
    EXPECT_EQ(Lines(Err()), 1u) << Err();
    EXPECT_FALSE(fs::exists(fs::path(state_) / "flash.bin")) << "a usage error touches no flash";
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/? /Q"}), 0);
    EXPECT_EQ(Out().rfind("Romburn V3.10\r\nOptions:\r\n", 0), 0u) << Out();
    struct Case {
        const char* line;
        const char* message;
    };
    // These lines are well formed for the program but wrong for the tool, which reports them on
    // stdout and ends with 1. The messages are matched byte for byte where given, including the
    // "\n\r" order in the first; the second gives only the start of its message.
    const Case cases[] = {
        {"/BOGUS /Q", "Unknown add. Bootflag O\n\r"},
        {"/B /Q", "Unknown add. Bootflag "},
        {"/K /Q", "Unknown option /K\r\n"},
        {"/DZ /Q", "Unknown partition Z\r\n"},
        {"bare /Q", "Unknown option bare\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, c.line}), 1) << c.line;
        EXPECT_NE(Out().find(c.message), std::string::npos) << c.line << ": " << Out();
    }
    // Without the tool's command line, or with a blank one: the usage.
    for (const char* line : {"", "  "}) {
        EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, line}), 0);
        EXPECT_EQ(Out().rfind("usage: Romburn BOARDSTATE \"COMMAND LINE\"\n", 0), 0u) << Out();
    }
}

TEST_F(ProgramsTest, RomburnDumpsToTheBoardStatesRootFolder) {
    struct Case {
        const char* file;      // as the tool's /F gives it
        const char* landsAt;   // below the root folder
    };
    // With or without a leading separator, and with either kind of slash, a name is taken from the
    // root folder. "/tmp/o.img" must therefore land in root/tmp and not in the host's /tmp.
    const Case cases[] = {
        {"\\o.img", "o.img"},
        {"o.img", "o.img"},
        {"\\Windows\\o.img", "Windows/o.img"},
        {"/tmp/o.img", "tmp/o.img"},
    };
    fs::create_directories(fs::path(state_) / "root" / "Windows");
    fs::create_directories(fs::path(state_) / "root" / "tmp");
    for (const auto& c : cases) {
        const fs::path at = fs::path(state_) / "root" / c.landsAt;
        // The first two cases land on the same file, so without the removal the second would pass
        // on what the first one wrote.
        fs::remove(at);
        EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, std::string("/DR /F") + c.file + " /Q"}), 0) << c.file << Out();
        EXPECT_TRUE(fs::exists(at)) << c.file;
        // file_size throws for a missing file, so it is asked only when the file exists; otherwise
        // 0 makes the check fail normally.
        EXPECT_GT(fs::exists(at) ? fs::file_size(at) : 0, 0u) << c.file;
    }
    // A name that climbs out of the root is refused, and nothing is written.
    EXPECT_NE(Run({ROMBURN_PROGRAM, state_, "/DR /F..\\..\\o.img /Q"}), 0);
    // Two steps up from root/ is base_, where the name would lead if it were followed. The next
    // check covers state_, one step up, in case only part of the climb were stopped.
    EXPECT_FALSE(fs::exists(base_ / "o.img"));
    EXPECT_FALSE(fs::exists(fs::path(state_) / "o.img"));
}

TEST_F(ProgramsTest, RomburnMakesTheRootFolderWhenMissing) {
    ASSERT_FALSE(fs::exists(fs::path(state_) / "root"));
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/DO /F\\o.img /Q"}), 0) << Out();
    EXPECT_TRUE(fs::exists(fs::path(state_) / "root" / "o.img"));
}

TEST_F(ProgramsTest, ModuleBootsTheDefaultBoardStateAndEndsDown) {
    EXPECT_EQ(Run({MODULE_PROGRAM, state_}), 0) << Out() << Err();
    EXPECT_NE(Out().find("module: Flash Disk mounted (a blank medium, formatted)\n"), std::string::npos) << Out();
    EXPECT_NE(Out().find("module: ZWLAN.cpl: applet \"ZWLAN\", pages Status, Advanced, PCTI; Power On: \"WLAN "
                         "enabled!\"; Status: 3 stations, castrel-lab associated; Advanced: 64 counters\n"),
              std::string::npos)
        << Out();
    // The fingerprint library: the enrolled finger found again, another finger not.
    auto line = [&](const std::string& start) {
        // Gives the line from `start` up to its newline, or "" when it is missing, so the find
        // calls below fail with the full output shown instead of throwing.
        const size_t at = Out().find(start);
        return at == std::string::npos ? std::string() : Out().substr(at, Out().find('\n', at) - at);
    };
    const std::string enrolment = line("module: Ridgemx: enrolment of print 6 (");
    EXPECT_NE(enrolment.find("): \"right index\" stored, 1 entry, template "), std::string::npos) << Out();
    EXPECT_NE(line("module: Ridgemx: verification of print 6, ").find(": entry 0 found (scored 1st), "),
              std::string::npos)
        << Out();
    EXPECT_NE(line("module: Ridgemx: verification of print 8, ").find(": none found ("), std::string::npos) << Out();
    EXPECT_NE(Out().find("module: up\nmodule: down\n"), std::string::npos) << Out();
    // "module: down\n" is 13 characters long, so this compares the very end of the output and
    // nothing may follow that line.
    EXPECT_EQ(Out().substr(Out().size() - 13), "module: down\n");
    EXPECT_EQ(Err(), "");
}

// ---- From a terminal: the dialogs and boxes there, answered by typing ----

// A direct image for the default board's OS area (0x80000), its checksum right.
image_test::Bytes OsImage(size_t size) {
    image_test::Bytes f = image_test::BareHeader();
    // A fixed seed makes the same image on each run. The 32-bit arithmetic wraps by design, and
    // the byte is taken from bit 16 up because the low bits of such a generator repeat after short
    // periods.
    uint32_t x = 77;
    // The body is appended from offset 512, right behind the header, so the finished image has
    // `size` bytes in total and `size` - 512 bytes to burn.
    for (size_t i = 512; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        f.push_back(uint8_t(x >> 16));
    }
    image_test::Put32(f, 16, 0xC0100000u);
    image_test::Put32(f, 24, 0x80000u);
    image_test::Put32(f, 28, uint32_t(size - 512));
    image_test::Put16(f, 284, 8);
    // The sum is taken over the header fields and body as they stand, so it has to be the last
    // write. Changing a byte afterwards would make the checksum wrong.
    image_test::Put32(f, 320, image_test::Sum(f));
    return f;
}

TEST_F(ProgramsTest, NetfetchFromATerminalRunsTheWholeUpdateByTypedChoices) {
    // The default board state, and the FTP password of the user's server.
    std::ofstream(fs::path(state_) / "registry.reg", std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Netfetch]\n\"Passwd\"=\"goodpass\"\n";
    const fs::path ftp = base_ / "ftp";
    fs::create_directories(ftp / "test");
    // The image has 525065 bytes. Less the 512-byte header that leaves two full units of 0x40000
    // and 265 bytes more, so the data does not end on such a boundary.
    const image_test::Bytes image = OsImage(2 * 0x40000 + 777);
    image_test::WriteFile((ftp / "test" / "nk.tft").string(), image);
    image_test::WriteFile((ftp / "test" / "other.bin").string(), image_test::Bytes(10, 1));
    FtpPeer peer(ftp.string(), "plain");
    ASSERT_NE(peer.port(), 0);
    // Typed text is echoed by the terminal into Process::echo, while p.out comes from a pipe of
    // its own. The searches in p.out therefore see only what the program printed, not the answers
    // sent to it.
    Process p({NETFETCH_PROGRAM, "--ftp-port", std::to_string(peer.port()), state_}, Process::Input::Terminal, Cwd());
    const size_t dialog = p.WaitForOutput("== ZOV UPDATE ==   (x closes it)\n");
    ASSERT_NE(dialog, std::string::npos) << p.out << p.err;
    // No server yet: the first list fails, and its box is answered. The list
    // runs from the dialog's start, so its box may be drawn before the dialog.
    size_t at = p.WaitForOutput("** ZOV Netfetch: Error 12007 from InternetConnect\n    1 <OK>\n");
    ASSERT_NE(at, std::string::npos) << p.out;
    // The box and the dialog may come in either order, so later searches start behind whichever
    // ended last.
    at = std::max(at, dialog);
    p.Send("ok\n");
    // Fills in field 2, the server. The file list can appear only after this, and the waits below
    // follow that order.
    p.Send("2=127.0.0.1\n");
    at = p.WaitForOutput("  2 [127.0.0.1]\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    at = p.WaitForOutput("       4 nk.tft\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    EXPECT_NE(p.out.find("       5 other.bin\n", at), std::string::npos) << p.out;
    p.Send("4\n");
    // The mark ">" shows that the choice has been taken. Apply is sent only after that, so it acts
    // on nk.tft.
    at = p.WaitForOutput("     > 4 nk.tft\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    p.Send("Apply\n");
    at = p.WaitForOutput("** ZOV Netfetch: Update Flash Now ???\n    1 <Yes>  2 <No>\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    // The sizes are shown in whole K: 525065 bytes are 512.76 K and appear as 512K.
    EXPECT_NE(p.out.find("    Downloaded 512K of 512K (100%), done in 0:00\n"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("    [####################] 100%\n"), std::string::npos) << p.out;
    p.Send("yes\n");
    // The update tool's run, then the board's cold reset ends the program.
    EXPECT_EQ(p.Wait(), 100) << p.out << p.err;
    EXPECT_NE(p.out.find("Erase Pers. Registry (hwsvc_app.dll)", at), std::string::npos) << p.out;
    const auto flash = image_test::ReadFile((fs::path(state_) / "flash.bin").string());
    // An ASSERT, because std::equal below reads the flash up to this length and would run past the
    // end of a shorter file.
    ASSERT_GE(flash.size(), 0x80000 + image.size() - 512);
    // The 512 header bytes are left out on the image's side, and the body is expected at the flash
    // offset 0x80000 that OsImage wrote into the header.
    EXPECT_TRUE(std::equal(image.begin() + 512, image.end(), flash.begin() + 0x80000)) << "the OS area holds the image";
    std::ifstream reset(fs::path(state_) / "reset");
    std::string word;
    reset >> word;
    EXPECT_EQ(word, "cold");
    EXPECT_TRUE(fs::is_empty(Cwd()));
}

TEST_F(ProgramsTest, HivefillFromATerminalImportsAndSavesByTypedChoices) {
    fs::create_directories(fs::path(state_) / "root");
    std::ofstream(fs::path(state_) / "root" / "registry.ini") << "[HKEY_LOCAL_MACHINE\\Software\\Typed]\nName=typed\n";
    Process p({HIVEFILL_PROGRAM, state_}, Process::Input::Terminal, Cwd());
    size_t at = p.WaitForOutput("== Registry Tools! ==   (x closes it)\n    Config File:\n  1 [\\registry.ini]\n");
    ASSERT_NE(at, std::string::npos) << p.out << p.err;
    p.Send("import\n");
    at = p.WaitForOutput("Finish Importing.\n    1 <OK>\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    // An empty line answers the box here, and the next one is answered with the button's number.
    // Together with the typed labels elsewhere this covers three ways to press a button.
    p.Send("\n");
    p.Send("Save Reg\n");
    at = p.WaitForOutput("Save Registry Successful!\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    p.Send("1\n");
    // The main dialog is still open after the boxes, and closing it is what lets the program end
    // so that Wait can return.
    p.Send("x\n");
    EXPECT_EQ(p.Wait(), 0) << p.out << p.err;
    std::ifstream saved(fs::path(state_) / "registry.saved");
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("typed"), std::string::npos) << text;
}

TEST_F(ProgramsTest, HivefillAndSlotpopReadmeLinesWorkAsWritten) {
    fs::create_directories(fs::path(state_) / "root");
    std::ofstream(fs::path(state_) / "root" / "registry.ini") << "[HKEY_LOCAL_MACHINE\\Software\\Readme]\nName=x\n";
    EXPECT_EQ(Run({HIVEFILL_PROGRAM, state_, "/s /f:\\registry.ini /b"}), 0) << Out() << Err();
    EXPECT_TRUE(fs::exists(fs::path(state_) / "registry.saved"));
    EXPECT_EQ(Run({SLOTPOP_PROGRAM, state_, "2"}), 0) << Out() << Err();
    EXPECT_EQ(Out(), "Slotpop: socket 0 eject request 2\n");
}

TEST_F(ProgramsTest, SlotpopFromATerminalShowsItsBoxAndTakesTheAnswer) {
    Process p({SLOTPOP_PROGRAM, state_, "x"}, Process::Input::Terminal, Cwd());
    const size_t at = p.WaitForOutput("** Error: Invalid request number\n    1 <OK>\n");
    ASSERT_NE(at, std::string::npos) << p.out << p.err;
    // The exit code stays 1 although the box was answered: the answer closes the box but does not
    // make the request valid.
    p.Send("OK\n");
    EXPECT_EQ(p.Wait(), 1) << p.out << p.err;
}

TEST_F(ProgramsTest, ZovToolsFromAScriptStoresTheRegistryAndClosesItsSheet) {
    const std::string script = (base_ / "answers.txt").string();
    // One answer on each line, taken in order: the first chooses Store on the sheet, the others
    // answer what comes after it.
    std::ofstream(script) << "Store\nOK\nOK\n";
    Process p({ZOVTOOLS_PROGRAM, "--script", script, state_}, Process::Input::Null, Cwd());
    EXPECT_EQ(p.Wait(), 18) << p.out << p.err;
    EXPECT_NE(p.out.find("== Zov Tools ==   (x closes it)\n  1 (Registry+SoftReset) 2 Device- Image- ID\n"),
              std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("** Registry: Store Registry: Success!\n"), std::string::npos) << p.out;
    EXPECT_TRUE(fs::exists(fs::path(state_) / "registry.saved"));
    // A script that cannot be read: one line, nothing run.
    EXPECT_EQ(Run({ZOVTOOLS_PROGRAM, "--script", (base_ / "none.txt").string(), state_}), 1);
    EXPECT_EQ(Err().rfind("Zov_Tools: script ", 0), 0u) << Err();
    EXPECT_EQ(Lines(Err()), 1u);
}

// ---- One boot for every program, and the names it gives the host ----

// What Hivefill saves into registry.saved the next program takes, as the
// module's boot does: here the FTP password Netfetch logs in with.
TEST_F(ProgramsTest, TheSavedRegistryCountsForEveryProgram) {
    fs::create_directories(fs::path(state_) / "root");
    std::ofstream(fs::path(state_) / "root" / "pass.ini")
        << "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Netfetch]\nPasswd=goodpass\n";
    ASSERT_EQ(Run({HIVEFILL_PROGRAM, state_, "/s /f:\\pass.ini /b"}), 0) << Out() << Err();
    // The saved file spells the key in lower case, so the search does too. As an ASSERT it stops
    // here if nothing was saved, since the login below could not work then.
    ASSERT_NE(HostText(fs::path(state_) / "registry.saved").find("netfetch]"), std::string::npos);
    const fs::path ftp = base_ / "ftp";
    fs::create_directories(ftp / "test");
    // The file is only listed and not downloaded, so ten arbitrary bytes do in place of a valid
    // image.
    image_test::WriteFile((ftp / "test" / "nk.tft").string(), image_test::Bytes(10, 1));
    FtpPeer peer(ftp.string(), "plain");
    ASSERT_NE(peer.port(), 0);
    Process p({NETFETCH_PROGRAM, "--ftp-port", std::to_string(peer.port()), state_}, Process::Input::Terminal, Cwd());
    size_t at = p.WaitForOutput("** ZOV Netfetch: Error 12007 from InternetConnect\n    1 <OK>\n");
    ASSERT_NE(at, std::string::npos) << p.out << p.err;
    p.Send("ok\n");
    p.Send("2=127.0.0.1\n");
    // The name can come only from a listing made after the login, and the password is in no file
    // but registry.saved. Seeing it proves that Netfetch read that file.
    at = p.WaitForOutput("       4 nk.tft\n", at);
    EXPECT_NE(at, std::string::npos) << "the saved password logs in: " << p.out;
    p.Send("Cancel\n");
    EXPECT_EQ(p.Wait(), 0) << p.out << p.err;
}

// Without a terminal a box is one line on stderr, answered as nobody would.
TEST_F(ProgramsTest, AMessageBoxWithoutATerminalIsPrintedOnStderr) {
    EXPECT_EQ(Run({SLOTPOP_PROGRAM, state_, "x"}), 1);
    EXPECT_EQ(Err(), "Slotpop: Error: Invalid request number\n");
    EXPECT_EQ(Out(), "");
}

// Device names are UTF-8 on the host: a file a user made there is found by
// its device name, and two names stay two files.
TEST_F(ProgramsTest, DeviceNamesAreUtf8HostNames) {
    const fs::path root = fs::path(state_) / "root";
    fs::create_directories(root);
    std::ofstream(root / "\u00e9.ini") << "[HKEY_LOCAL_MACHINE\\Software\\Names]\nFirst=1\n";
    std::ofstream(root / "\u00ff\u00fe.ini") << "[HKEY_LOCAL_MACHINE\\Software\\Names]\nSecond=2\n";
    EXPECT_EQ(Run({HIVEFILL_PROGRAM, state_, "/s /f:\\\u00e9.ini /b"}), 0) << Err();
    EXPECT_EQ(Run({HIVEFILL_PROGRAM, state_, "/s /f:\\\u00ff\u00fe.ini /b"}), 0) << Err();
    const std::string saved = HostText(fs::path(state_) / "registry.saved");
    // The value names come back in lower case. "first" is looked for after the second import, so
    // it also shows that this run started from the registry the first one had saved.
    EXPECT_NE(saved.find("first"), std::string::npos) << saved;
    EXPECT_NE(saved.find("second"), std::string::npos) << saved;
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/DR /F\\\u00e9.img /Q"}), 0) << Out();
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/DR /F\\\u00ff\u00fe.img /Q"}), 0) << Out();
    // In UTF-8 the first name begins with C3 A9 and the second with C3 BF, which gives this sorted
    // order. Four entries mean that neither image replaced the other and that none got a
    // differently encoded name.
    EXPECT_EQ(Entries(root), (std::vector<std::string>{"\u00e9.img", "\u00e9.ini", "\u00ff\u00fe.img",
                                                       "\u00ff\u00fe.ini"}));
}

// A name the device's rules refuse is refused, and nothing is created.
TEST_F(ProgramsTest, ANameTheDeviceRefusesCreatesNothing) {
    const fs::path root = fs::path(state_) / "root";
    // The folder "a." really exists on the host, so the names that pass through it must be refused
    // by the device's rules and not merely because a folder is missing.
    fs::create_directories(root / "a.");
    const char* names[] = {
        "\\a.\\b.img",           // a folder name ending in '.'
        "\\x\u015d.img",          // outside the tool's code page: '?' in its name
        "\\\ufeffb.img",          // a byte-order mark
        "\\a.\\..\\c.img",     // a folder name ending in '.', climbing
    };
    for (const char* name : names) {
        EXPECT_NE(Run({ROMBURN_PROGRAM, state_, std::string("/DR /F") + name + " /Q"}), 0) << name << Out();
        // The root folder must still hold just "a.", so a name cleaned up or changed on the way,
        // such as one with '?' in it, would show up here as a new entry.
        EXPECT_EQ(Entries(root), std::vector<std::string>{"a."}) << name;
        EXPECT_TRUE(fs::is_empty(root / "a.")) << name;
    }
}

// A symbolic link under root/ that leads out of it is not followed; one that
// stays inside is.
TEST_F(ProgramsTest, NoLinkUnderTheRootFolderLeadsOutOfIt) {
    const fs::path root = fs::path(state_) / "root";
    fs::create_directories(root / "inside");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "victim.img") << "keep";
    fs::create_directory_symlink(base_ / "outside", root / "out");
    // A relative link is resolved from the folder it lies in, here root/, so "../.." leads to
    // base_. Following it would create base_/r.img, which is checked for below.
    fs::create_directory_symlink("../..", root / "up");
    fs::create_symlink(base_ / "victim.img", root / "link.img");
    fs::create_directory_symlink("inside", root / "in");
    for (const char* name : {"\\out\\r.img", "\\link.img", "\\up\\r.img"}) {
        EXPECT_NE(Run({ROMBURN_PROGRAM, state_, std::string("/DR /F") + name + " /Q"}), 0) << name << Out();
        // After every name all three targets are checked: the outside folder for the first link,
        // the victim's text for the link to a file, and base_ for the climbing one.
        EXPECT_TRUE(fs::is_empty(base_ / "outside")) << name;
        EXPECT_EQ(HostText(base_ / "victim.img"), "keep") << name;
        EXPECT_FALSE(fs::exists(base_ / "r.img")) << name;
    }
    EXPECT_EQ(Run({ROMBURN_PROGRAM, state_, "/DR /F\\in\\r.img /Q"}), 0) << Out();
    // Looks in the real folder, not through the link, to show that the link was followed and not
    // replaced.
    EXPECT_GT(fs::file_size(root / "inside" / "r.img"), 0u);
}

}  // namespace
