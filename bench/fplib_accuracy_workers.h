// The accuracy benchmark's worker processes: each runs its share of the
// work in a child of its own (a platform per process) and writes what it
// found to a pipe as tagged records, which the parent reads as they come.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fplib_accuracy {

inline bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One record: its tag, the fixed part `head` and `bytes` more.
struct RecordFrame {
    uint32_t tag;
    uint32_t headBytes;
    uint32_t moreBytes;
};

template <typename Head>
bool WriteRecord(int fd, uint32_t tag, const Head& head, const std::vector<uint8_t>& more = {}) {
    const RecordFrame f{tag, uint32_t(sizeof head), uint32_t(more.size())};
    return WriteAll(fd, &f, sizeof f) && WriteAll(fd, &head, sizeof head) && WriteAll(fd, more.data(), more.size());
}

// Calls take(tag, head, headBytes, more) for each record of the stream;
// false when the stream is cut or take refuses a record.
template <typename Take>
bool ReadRecords(const std::vector<uint8_t>& s, Take take) {
    size_t at = 0;
    while (at < s.size()) {
        RecordFrame f;
        if (s.size() - at < sizeof f) return false;
        std::memcpy(&f, s.data() + at, sizeof f);
        at += sizeof f;
        if (s.size() - at < uint64_t(f.headBytes) + f.moreBytes) return false;
        const uint8_t* head = s.data() + at;
        at += f.headBytes;
        std::vector<uint8_t> more(s.begin() + long(at), s.begin() + long(at + f.moreBytes));
        at += f.moreBytes;
        if (!take(f.tag, head, f.headBytes, std::move(more))) return false;
    }
    return true;
}

// The fixed part of a record, when it is of that size.
template <typename Head>
bool HeadOf(const uint8_t* head, uint32_t bytes, Head* out) {
    if (bytes != sizeof *out) return false;
    std::memcpy(out, head, sizeof *out);
    return true;
}

// Runs `work(w, fd)` in each of `workers` child processes and gathers what
// each writes to its pipe; false when a worker could not start or failed.
template <typename Work>
bool RunWorkers(int workers, Work work, std::vector<std::vector<uint8_t>>* out) {
    out->assign(size_t(workers), {});
    std::vector<int> fds;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; w++) {
        int p[2];
        if (pipe(p) != 0) return false;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(p[0]);
            for (int fd : fds) close(fd);
            const bool ok = work(w, p[1]);
            close(p[1]);
            std::fflush(nullptr);
            _exit(ok ? 0 : 1);
        }
        close(p[1]);
        fds.push_back(p[0]);
        pids.push_back(pid);
    }
    // Read every pipe as it fills, so that no worker blocks on a full one.
    std::vector<bool> open(fds.size(), true);
    size_t left = fds.size();
    std::vector<uint8_t> buffer(1 << 16);
    while (left > 0) {
        std::vector<pollfd> set;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); i++)
            if (open[i]) set.push_back({fds[i], POLLIN, 0}), index.push_back(i);
        if (poll(set.data(), set.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t k = 0; k < set.size(); k++) {
            if ((set[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const size_t i = index[k];
            const ssize_t n = read(fds[i], buffer.data(), buffer.size());
            if (n > 0) {
                (*out)[i].insert((*out)[i].end(), buffer.begin(), buffer.begin() + n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                open[i] = false;
                left--;
            }
        }
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

}  // namespace fplib_accuracy
