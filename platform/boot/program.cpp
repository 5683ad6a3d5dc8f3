// The host programs' command-line checks.
#include "platform/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/boot.h"

namespace platform::program {

namespace {

// Every host program parses its command line here, so this runs before any of
// them prints: standard output goes out line by line even into a pipe or a
// file, and a program that crashes has shown every line up to the crash.
[[maybe_unused]] const bool kLineBuffered = std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;

}  // namespace

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// A lone "-" and an empty argument are not options, so they pass as ordinary arguments.
bool IsOption(const char* arg) { return arg[0] == '-' && arg[1] != 0; }

// Wrong use sends the usage to standard error and gives 2, while help that was asked for goes to
// standard output and gives 0.
int NoArguments(const char* usage) {
    std::fputs(usage, stderr);
    return 2;
}

// Empty text means no problem was found. The tests go from the folder to its registry file, so the
// answer names the first thing that stands in the way.
std::string BoardStateProblem(const std::string& folder) {
    struct stat st{};
    if (folder.empty()) return "no board state folder given";
    if (::stat(folder.c_str(), &st) != 0) return "board state " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "board state " + folder + ": not a folder";
    // Execute permission on a folder is what lets the files inside it be reached.
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0)
        return "board state " + folder + ": " + std::strerror(errno);
    const std::string registry = folder + "/" + boot::kRegistryFile;
    if (::access(registry.c_str(), F_OK) != 0) return "board state " + folder + ": no " + boot::kRegistryFile;
    if (::stat(registry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(registry.c_str(), R_OK) != 0)
        return "board state " + folder + ": " + boot::kRegistryFile + " cannot be read";
    return {};
}

// A result of -1 tells the caller to go on; the others are exit codes: 0 after help, 1 for an
// unusable folder, 2 for a wrong command line. Arguments are taken from left to right, so "x
// --help" prints the usage, while "-x --help" stops at the unknown option.
int ParseBoardStateOnly(const char* name, const char* usage, int argc, char** argv, std::string* state) {
    state->clear();
    for (int i = 1; i < argc; i++) {
        if (IsHelp(argv[i])) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (IsOption(argv[i])) {
            std::fprintf(stderr, "%s: unknown option %s (%s --help shows the usage)\n", name, argv[i], name);
            return 2;
        }
        // An empty argument leaves state empty and so counts as none given.
        if (!state->empty()) {
            std::fprintf(stderr, "%s: one board state only, %s is one too many\n", name, argv[i]);
            return 2;
        }
        *state = argv[i];
    }
    if (state->empty()) return NoArguments(usage);
    const std::string problem = BoardStateProblem(*state);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
        return 1;
    }
    return -1;
}

// Gives the same results as ParseBoardStateOnly. Only the first argument is tested for being an
// option, so the line may itself begin with a dash. An omitted line comes back empty.
int ParseBoardStateAndLine(const char* name, const char* usage, int argc, char** argv, std::string* state,
                           std::string* line) {
    line->clear();
    if (argc > 1 && IsHelp(argv[1])) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1 && IsOption(argv[1])) {
        std::fprintf(stderr, "%s: unknown option %s (%s --help shows the usage)\n", name, argv[1], name);
        return 2;
    }
    // argc counts the program too: "prog state dir temp" makes 4, the mark of a line left
    // unquoted.
    if (argc > 3) {
        std::fprintf(stderr, "%s: the command line is one argument: quote it (\"%s ...\")\n", name, argv[2]);
        return 2;
    }
    if (argc < 2) return NoArguments(usage);
    *state = argv[1];
    if (argc == 3) *line = argv[2];
    const std::string problem = BoardStateProblem(*state);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
        return 1;
    }
    return -1;
}

bool BringUp(const char* name, const std::string& folder) {
    boot::BoardState state;
    std::string error;
    if (boot::BringUp(folder, &state, &error)) return true;
    std::fprintf(stderr, "%s: board state %s: %s\n", name, folder.c_str(), error.c_str());
    return false;
}

// Tries the port by really listening on it; empty text means that worked. Port 0 lets the system
// choose, and the chosen number is written back. The socket is closed again, so the port is not
// reserved for the caller.
std::string ListenProblem(bool loopback, uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    // As the server binds: a port only in its last connection's close is free.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    std::string problem;
    socklen_t size = sizeof address;
    // The calls stop at the first failure, and errno is turned into text before close can change
    // it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        problem = std::strerror(errno);
    else
        *port = ntohs(address.sin_port);
    ::close(fd);
    return problem;
}

}  // namespace platform::program
