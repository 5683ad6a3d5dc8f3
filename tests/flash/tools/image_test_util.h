// Byte vectors of image headers and files for the image format's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace image_test {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first, as the header has it: 0x2000 at 28 becomes 00 20 00 00. The vector
// must already reach to at + 3, as there is no bounds check.
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    // Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as
    // an int would overflow.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Magic and id in place, everything else 0.
inline Bytes BareHeader() {
    Bytes h(512, 0);
    std::memcpy(h.data(), "BELKORBOOTBLOCK", 15);
    // Fills bytes 324 to 355, right up to the parameter count at 356.
    std::memcpy(h.data() + 324, "Duplitrans FlashUtility V#3.110 ", 32);
    return h;
}

// Adds the bytes in [from, to), with to cut to the vector's end.
inline uint32_t Sum(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX) {
    uint32_t s = 0;
    for (size_t i = from; i < b.size() && i < to; ++i) s += b[i];
    return s;
}

// Parameter entries of one value word each, the end word and the count.
inline void PutParams(Bytes& h, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    size_t at = 360;
    for (auto [id, value] : entries) {
        // The high half is the id and the low half the number of value words, so id 5 gives
        // 0x00050001.
        Put32(h, at, (id << 16) + 1);
        Put32(h, at + 4, value);
        at += 8;
    }
    Put32(h, at, 0xFFFF0000u);
    // The end word is not counted. With it, at most 18 entries fit between 360 and 512.
    Put32(h, 356, uint32_t(entries.size()));
}

inline std::string TempPath(const std::string& name) {
    return testing::TempDir() + "/image_" + std::to_string(::getpid()) + "_" + name;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

// A file that cannot be opened gives the same empty result as an empty one.
inline Bytes ReadFile(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline void WriteGzip(const std::string& path, const Bytes& bytes) {
    gzFile g = gzopen(path.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(gzwrite(g, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    }
    gzclose(g);
}

// Returns nothing unless the stream ends properly within the 1 MB buffer, so damaged, cut off and
// larger input all give an empty vector.
inline Bytes Gunzip(const Bytes& gz) {
    Bytes out(1 << 20);
    z_stream z{};
    // Adding 16 makes zlib expect a gzip wrapper instead of its own.
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<uint8_t*>(gz.data());
    z.avail_in = unsigned(gz.size());
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

}  // namespace image_test
