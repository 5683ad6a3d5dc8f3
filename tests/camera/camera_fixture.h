// Fixture of the camera plug-in tests: the camera driver's side (a plug-in
// loaded by name, its four exports bound and called), the sensors and the
// port expander on the I2C bus with the board wiring each plug-in expects,
// and virtual time moved on deadline by deadline while a call runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera_plugin.h"
#include "platform/board_models.h"
#include "platform/camera_models.h"
#include "support/leftovers.h"

namespace camera_test {

// The outside camera driver.
class CameraDriver {
public:
    ~CameraDriver() { Unload(); }
    // LoadLibraryW and the four exports; false (nothing kept) when the
    // module or an export is missing.
    bool Load(const char16_t* name);
    void Unload();
    bool Loaded() const { return module_ != nullptr; }

    DWORD Init() { return init_(); }
    DWORD DeInit() { return deinit_(); }
    BOOL Ioctl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
        return ioctl_(code, static_cast<PBYTE>(in), inSize, static_cast<PBYTE>(out), outSize, returned);
    }
    BOOL Set(DWORD type, DWORD param1, DWORD param2 = 0);
    // GET of a register; false leaves *value alone.
    bool Get(DWORD reg, DWORD* value);

private:
    HMODULE module_ = nullptr;
    PFN_INIT_CAMERA init_ = nullptr;
    PFN_IOCTL_CAMERA ioctl_ = nullptr;
    PFN_DEINIT_CAMERA deinit_ = nullptr;
};

// A plug-in as the tests know it.
enum class Plugin { Lensor, Pixra, Optiva, Vistor, Oculon };
const char* Name(Plugin p);
const char16_t* ModuleName(Plugin p);
void Install(Plugin p);
std::string PrintPlugin(const testing::TestParamInfo<Plugin>& info);
constexpr Plugin kAllPlugins[] = {Plugin::Lensor, Plugin::Pixra, Plugin::Optiva, Plugin::Vistor, Plugin::Oculon};

// A register write as the sensor saw it.
using Write = std::pair<int, int>;  // register, value
std::vector<Write> Writes(platform::hw::CameraSensorModel& sensor);
// A table's data file (camera/<plug-in>/tables/<file>): its rows, each
// {register, value} (Lensor's device bytes are checked to be 0x42).
std::vector<Write> TableFile(const std::string& plugin, const std::string& file);
// What each plug-in's InitCamera writes to its sensor, in order.
std::vector<Write> InitWrites(Plugin p);

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The board as the plug-in expects it: its sensor (and expander) on the
    // bus and its wiring. The sensor's defaults hold the identity at 0x0A
    // and 0x0B and Lensor's shadow registers' reset values.
    void Board(Plugin p);
    platform::hw::CameraSensorModel& Sensor() { return *sensor_; }
    platform::hw::PortExpanderModel& Expander() { return *expander_; }
    void DetachSensor();
    void DetachExpander();

    // Loads the plug-in (its module installed first).
    void Load(Plugin p);

    // Runs f on its own thread and moves virtual time on to each deadline
    // while it waits, until it returns.
    uint64_t Run(const std::function<uint64_t()>& f);
    DWORD Init() { return DWORD(Run([this] { return driver.Init(); })); }

    // Nothing left of the plug-in's access since the test began (the
    // leftovers snapshot: windows, reservations, handles, allocations ...),
    // but for "GPIO--MUTEX", which the plug-ins that set pins keep open as
    // long as the module, as the board library does.
    void ExpectNothingHeld(Plugin p);

    platform::hw::I2cUnitModel& unit = platform::hw::I2cUnit();
    platform::hw::GpioModel& gpio = platform::hw::Gpio();
    CameraDriver driver;

private:
    std::unique_ptr<platform::hw::CameraSensorModel> sensor_;
    std::unique_ptr<platform::hw::PortExpanderModel> expander_;
    std::vector<std::unique_ptr<platform::hw::SensorWiring>> wiring_;
    support::Leftovers before_;
};

// Identity registers of the board's sensors.
constexpr uint8_t kIdentityHigh = 0x0A, kIdentityLow = 0x0B;

}  // namespace camera_test
