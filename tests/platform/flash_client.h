// Requests to the kernel flash service, issued the way the file system issues
// them, and a fixture with one open region.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kflash.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "windows.h"

namespace flash_client {

// The status a helper answers when KernelIoControl returned FALSE.
constexpr DWORD kFalse = platform::flash::kStatusFalse;

inline DWORD Call(const void* request, DWORD size, DWORD* value = nullptr) {
    KFLASH_QUERY_OUTPUT out{0xDEADBEEFu, 0xDEADBEEFu};
    DWORD outSize = value != nullptr ? sizeof out : sizeof(DWORD);
    if (!KernelIoControl(IOCTL_KERNEL_FLASH, const_cast<void*>(request), size, &out, outSize,
                         nullptr)) {
        return kFalse;
    }
    if (value != nullptr) *value = out.Value;
    return out.Status;
}

inline DWORD Probe() {
    KFLASH_PROBE_REQUEST r{KFLASH_OP_PROBE};
    return Call(&r, sizeof r);
}

inline DWORD Open(const char16_t* name, DWORD* handle, KFLASH_GEOMETRY* geometry = nullptr) {
    KFLASH_GEOMETRY scratch{};
    KFLASH_OPEN_REQUEST r{KFLASH_OP_OPEN, name, handle, geometry ? geometry : &scratch};
    return Call(&r, sizeof r);
}

inline DWORD Close(DWORD handle) {
    KFLASH_CLOSE_REQUEST r{KFLASH_OP_CLOSE, handle};
    return Call(&r, sizeof r);
}

inline DWORD Read(DWORD handle, DWORD address, void* buffer, DWORD length) {
    KFLASH_TRANSFER_REQUEST r{KFLASH_OP_READ, handle, buffer, address, length};
    return Call(&r, sizeof r);
}

inline DWORD Program(DWORD handle, DWORD address, const void* data, DWORD length) {
    KFLASH_TRANSFER_REQUEST r{KFLASH_OP_PROGRAM, handle, const_cast<void*>(data), address, length};
    return Call(&r, sizeof r);
}

inline DWORD Program(DWORD handle, DWORD address, const std::vector<uint8_t>& data) {
    return Program(handle, address, data.data(), static_cast<DWORD>(data.size()));
}

inline DWORD Erase(DWORD handle, DWORD address) {
    KFLASH_ERASE_REQUEST r{KFLASH_OP_ERASE, handle, address};
    return Call(&r, sizeof r);
}

inline DWORD Query(DWORD op, DWORD handle, DWORD argument, DWORD* value) {
    KFLASH_QUERY_REQUEST r{op, handle, argument};
    return Call(&r, sizeof r, value);
}

inline std::vector<uint8_t> Peek(DWORD region, DWORD address, DWORD length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(platform::flash::Peek(region, address, bytes.data(), length));
    return bytes;
}

// One region "Flash Disk" of four 4 KB units, open.
class FlashTest : public ::testing::Test {
protected:
    static constexpr DWORD kUnit = 0x1000;
    static constexpr DWORD kUnits = 4;
    static constexpr DWORD kSize = kUnit * kUnits;

    void SetUp() override {
        platform::Reset();
        platform::flash::RegionConfig c;
        c.name = u"Flash Disk";
        c.unitSize = kUnit;
        c.unitCount = kUnits;
        region_ = platform::flash::CreateRegion(c);
        ASSERT_NE(region_, KFLASH_NO_REGION);
        ASSERT_EQ(Open(u"Flash Disk", &handle_), KFLASH_STATUS_SUCCESS);
    }

    void TearDown() override { platform::Reset(); }

    DWORD region_ = KFLASH_NO_REGION;
    DWORD handle_ = KFLASH_NO_REGION;
};

}  // namespace flash_client
