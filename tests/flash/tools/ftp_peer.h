// A real FTP server (Debian's pyftpdlib under /usr/bin/python3) on
// 127.0.0.1 at an ephemeral port, for a bounded time, stopped by its PID.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

class FtpPeer {
public:
    // mode: "plain", "drop" (after arg bytes), "nolist" (LIST only).
    FtpPeer(const std::string& root, const std::string& mode, int arg = 0) {
        const std::string portFile = root + ".port";
        std::remove(portFile.c_str());
        const std::string argText = std::to_string(arg);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", FTP_PEER_SCRIPT, root.c_str(), portFile.c_str(), "300",
                    mode.c_str(), argText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it has written its port (bounded wait).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(portFile);
            int p = 0;
            if (in >> p && p > 0) {
                port_ = uint16_t(p);
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::remove(portFile.c_str());
    }
    ~FtpPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};
