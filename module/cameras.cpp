// The camera sensors of the simulated module and the camera driver's part
// at boot: each plug-in the registry names is loaded by name, its exports
// bound, its sensor brought up and identified.
#include "cameras.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "camera_plugin.h"
#include "platform/board_models.h"

namespace platform::boot {
namespace {

// Two separate jobs sit here: an object that keeps two simulated sensors attached to the I2C bus
// for as long as it lives, and a walk over a registry key that loads each plug-in named there. The
// walk reaches a sensor only through the plug-in's three exports, and shares no variable with the
// object. A plug-in that fails costs only its own printed line, and the walk goes on to the next
// value.
constexpr char16_t kPluginsKey[] = u"Drivers\\Camera\\Plugins";

// Registers 0x0A and 0x0B are the two ReportCamera asks for, so a sensor made with 0x4C and 0x10
// is reported as 0x4C10.
hw::SensorConfig SensorWithIdentity(uint8_t address, uint8_t high, uint8_t low) {
    hw::SensorConfig config;
    config.address7 = address;
    config.defaults[0x0A] = high;
    config.defaults[0x0B] = low;
    return config;
}

bool ReadIdentity(PFN_IOCTL_CAMERA ioctl, DWORD reg, DWORD* value) {
    CameraControlRecord record{0, CAMERA_TYPE_REGISTER, reg, 0};
    BYTE out[sizeof record];
    DWORD returned = 0;
    if (!ioctl(IOCTL_CAMERA_GET, reinterpret_cast<PBYTE>(&record), sizeof record, out, sizeof out, &returned))
        return false;
    *value = record.param2;
    return true;
}

void ReportCamera(const std::u16string& dll) {
    const std::string name = ToUtf8(dll);
    HMODULE module = LoadLibraryW(dll.c_str());
    if (module == nullptr) {
        std::printf("module: camera %s: the plug-in cannot be loaded\n", name.c_str());
        return;
    }
    auto init = reinterpret_cast<PFN_INIT_CAMERA>(GetProcAddressW(module, u"InitCamera"));
    auto ioctl = reinterpret_cast<PFN_IOCTL_CAMERA>(GetProcAddressW(module, u"IoctlCamera"));
    auto deinit = reinterpret_cast<PFN_DEINIT_CAMERA>(GetProcAddressW(module, u"DeInitCamera"));
    // All three exports are required before any is called, so a sensor that was brought up can
    // also be shut down.
    if (init == nullptr || ioctl == nullptr || deinit == nullptr) {
        std::printf("module: camera %s: an export is missing\n", name.c_str());
    } else {
        DWORD high = 0, low = 0;
        if (init() == 0)
            std::printf("module: camera %s: no sensor answered\n", name.c_str());
        else if (!ReadIdentity(ioctl, 0x0A, &high) || !ReadIdentity(ioctl, 0x0B, &low))
            std::printf("module: camera %s: the sensor's identity cannot be read\n", name.c_str());
        else
            std::printf("module: camera %s: sensor found, identity 0x%02X%02X\n", name.c_str(),
                        unsigned(high & 0xFF), unsigned(low & 0xFF));
        // Has to come before FreeLibrary, which may unmap the code this pointer leads to.
        deinit();
    }
    FreeLibrary(module);
}

}  // namespace

CamerasOnBoard::CamerasOnBoard() {
    sensor_ = std::make_unique<hw::CameraSensorModel>(SensorWithIdentity(hw::kSensorAddress, 0x4C, 0x10));
    hw::SensorConfig wide = SensorWithIdentity(hw::kWideSensorAddress, 0x56, 0x31);
    wide.wideFrom = 0x80;
    wide.softReset = false;
    wideSensor_ = std::make_unique<hw::CameraSensorModel>(wide);
    wiring_.push_back(hw::WireAlwaysOn(*sensor_));
    wiring_.push_back(hw::WireResetPin(hw::Gpio(), *wideSensor_, 106));
    // The bus gets raw pointers while ownership stays with this object, hence the detaching in the
    // destructor before the models are freed.
    hw::I2cUnit().AttachDevice(hw::kSensorAddress, sensor_.get());
    hw::I2cUnit().AttachDevice(hw::kWideSensorAddress, wideSensor_.get());
}

CamerasOnBoard::~CamerasOnBoard() {
    hw::I2cUnit().DetachDevice(hw::kSensorAddress);
    hw::I2cUnit().DetachDevice(hw::kWideSensorAddress);
    wiring_.clear();
}

void ReportCameras() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPluginsKey, 0, 0, &key) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        char16_t valueName[64];
        // Both sizes are in-out arguments that the call overwrites, so they are set afresh for
        // each value.
        DWORD nameChars = 64;
        char16_t dll[MAX_PATH];
        // One character is held back for the terminator: with MAX_PATH at 260 the call may fill
        // 518 of 520 bytes, and the zero then lands at index 259 at the latest.
        DWORD bytes = sizeof dll - sizeof(char16_t);
        DWORD type = 0;
        LONG r = RegEnumValueW(key, index, valueName, &nameChars, nullptr, &type, reinterpret_cast<LPBYTE>(dll), &bytes);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // The index still advances here, so a value of another type is passed over.
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        // Registry strings may be stored without a terminator; one that has it merely gets a
        // second.
        dll[bytes / sizeof(char16_t)] = 0;
        ReportCamera(dll);
    }
    RegCloseKey(key);
}

}  // namespace platform::boot
