// A real FTP server on 127.0.0.1 at an ephemeral port, stopped by its PID:
// Debian's pyftpdlib under /usr/bin/python3 (for a bounded time), or
// Debian's vsftpd (anonymous logins, no MLSD: the listing is LIST's).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

class FtpPeer {
public:
    // mode: "plain", "drop" (after arg bytes), "nolist" (LIST only), "size"
    // (every file listed with arg bytes), "vsftpd"; the hostile servers of
    // ftp_peer.py: "endless-reply", "drip-reply", "endless-listing",
    // "many-entries" (arg of them), "drip-listing".
    FtpPeer(const std::string& root, const std::string& mode, int arg = 0) {
        if (mode == "vsftpd") {
            StartVsftpd(root);
            return;
        }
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
    bool vsftpd() const { return vsftpd_; }

private:
    static int Listener(uint16_t port, bool connect) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int r = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                              : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // vsftpd serves `root` to anonymous logins; a login as another user is
    // checked by the host's PAM (and fails for "nobody").
    void StartVsftpd(const std::string& root) {
        vsftpd_ = true;
        const int probe = Listener(0, false);
        if (probe < 0) return;
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &size);
        const uint16_t port = ntohs(a.sin_port);
        ::close(probe);
        const std::string config = root + ".vsftpd.conf", empty = root + ".empty";
        ::mkdir(empty.c_str(), 0755);
        std::ofstream(config) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
                              << "\nbackground=NO\nanonymous_enable=YES\nanon_root=" << root
                              << "\nlocal_enable=YES\npam_service_name=vsftpd\nwrite_enable=NO\n"
                                 "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\npasv_enable=YES\n"
                                 "pasv_address=127.0.0.1\nxferlog_enable=NO\nsecure_chroot_dir="
                              << empty << "\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/vsftpd", "vsftpd", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it takes a connection (bounded wait).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const int fd = Listener(port, true);
            if (fd >= 0) {
                ::close(fd);
                port_ = port;
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool vsftpd_ = false;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};
