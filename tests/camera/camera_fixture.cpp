// The camera driver's side, the boards the plug-ins expect, and the clock
// driven while a call runs.
#include "camera_fixture.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lensor.h"
#include "oculon.h"
#include "optiva.h"
#include "pixra.h"
#include "platform/clock.h"
#include "platform/hw.h"
#include "platform/platform.h"
#include "vistor.h"

namespace camera_test {

using platform::hw::CameraSensorModel;
using platform::hw::PortExpanderModel;
using platform::hw::SensorConfig;

// ---- The camera driver ------------------------------------------------------

bool CameraDriver::Load(const char16_t* name) {
    // Lets a second Load replace the first without leaking a module reference.
    Unload();
    module_ = LoadLibraryW(name);
    if (module_ == nullptr) return false;
    // Looked up only to check that the module exports it; the pointer is neither called nor kept.
    auto entry = reinterpret_cast<PFN_ATM_DLLENTRY>(GetProcAddressW(module_, u"ATM_DllEntry"));
    init_ = reinterpret_cast<PFN_INIT_CAMERA>(GetProcAddressW(module_, u"InitCamera"));
    ioctl_ = reinterpret_cast<PFN_IOCTL_CAMERA>(GetProcAddressW(module_, u"IoctlCamera"));
    deinit_ = reinterpret_cast<PFN_DEINIT_CAMERA>(GetProcAddressW(module_, u"DeInitCamera"));
    // All four exports are required. If one is missing the module is freed again, so no
    // half-loaded driver remains.
    if (entry == nullptr || init_ == nullptr || ioctl_ == nullptr || deinit_ == nullptr) {
        Unload();
        return false;
    }
    return true;
}

// Can be called when nothing is loaded. The pointers are cleared because they would otherwise
// point into a freed module.
void CameraDriver::Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    init_ = nullptr;
    ioctl_ = nullptr;
    deinit_ = nullptr;
}

BOOL CameraDriver::Set(DWORD type, DWORD param1, DWORD param2) {
    // The first field is the record's own size: four DWORDs, 16 bytes.
    CameraControlRecord r{16, type, param1, param2};
    return Ioctl(IOCTL_CAMERA_SET, &r, sizeof r, nullptr, 0, nullptr);
}

// Returns false and leaves *value alone when the call fails, so a caller can preset a value and
// check that it survives.
bool CameraDriver::Get(DWORD reg, DWORD* value) {
    // The size goes in as 0 and must come back as 16. The answer is read from this input record,
    // with the value in param2, and not from the output buffer.
    CameraControlRecord r{0, CAMERA_TYPE_REGISTER, reg, 0};
    BYTE out[16] = {};
    DWORD returned = 0;
    if (!Ioctl(IOCTL_CAMERA_GET, &r, sizeof r, out, sizeof out, &returned)) return false;
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(r.size, 16u);
    EXPECT_EQ(r.param1, reg);
    *value = r.param2;
    return true;
}

// ---- Plug-ins ----------------------------------------------------------------

const char* Name(Plugin p) {
    switch (p) {
    case Plugin::Lensor: return "Lensor";
    case Plugin::Pixra: return "Pixra";
    case Plugin::Optiva: return "Optiva";
    case Plugin::Vistor: return "Vistor";
    case Plugin::Oculon: return "Oculon";
    }
    return "?";
}

const char16_t* ModuleName(Plugin p) {
    switch (p) {
    // Two plug-ins share this module name, so the name alone does not choose between them; the one
    // installed beforehand is the one that loads.
    case Plugin::Lensor: case Plugin::Optiva: return u"Lensor.dll";
    case Plugin::Pixra: return u"Pixra.dll";
    case Plugin::Vistor: return u"Vistor.dll";
    case Plugin::Oculon: return u"Oculon.dll";
    }
    return u"";
}

void Install(Plugin p) {
    switch (p) {
    case Plugin::Lensor: lensor::InstallModule(); break;
    case Plugin::Pixra: pixra::InstallModule(); break;
    case Plugin::Optiva: optiva::InstallModule(); break;
    case Plugin::Vistor: vistor::InstallModule(); break;
    case Plugin::Oculon: oculon::InstallModule(); break;
    }
}

std::string PrintPlugin(const testing::TestParamInfo<Plugin>& info) { return Name(info.param); }

// Keeps the order and any repeats, so the result can be compared directly with InitWrites.
std::vector<Write> Writes(CameraSensorModel& sensor) {
    std::vector<Write> out;
    for (const auto& w : sensor.Writes()) out.emplace_back(w.reg, w.value);
    return out;
}

// Reads rows of hex numbers, register then value. A file that cannot be opened fails the test and
// gives an empty table.
std::vector<Write> TableFile(const std::string& plugin, const std::string& file) {
    std::ifstream in(std::string(CAMERA_SOURCE_DIR) + "/" + plugin + "/tables/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<Write> rows;
    std::string line;
    while (std::getline(in, line)) {
        // Cuts a trailing remark. Without a '#', find returns npos and the whole line stays; a
        // line with nothing left is skipped below.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::vector<unsigned> v;
        unsigned n;
        while (fields >> std::hex >> n) v.push_back(n);
        if (v.empty()) continue;
        // Three-column rows begin with the sensor's address byte, which is dropped: "42 12 80"
        // becomes {0x12, 0x80}.
        if (v.size() == 3) {
            EXPECT_EQ(v[0], 0x42u) << line;
            v.erase(v.begin());
        }
        EXPECT_EQ(v.size(), 2u) << line;
        rows.emplace_back(int(v[0]), int(v[1]));
    }
    return rows;
}

std::vector<Write> InitWrites(Plugin p) {
    switch (p) {
    case Plugin::Lensor: return TableFile("lensor", "640x480.txt");
    case Plugin::Pixra: return TableFile("pixra", "init.txt");
    case Plugin::Optiva: return TableFile("optiva", "init.txt");
    case Plugin::Vistor:
        // Order matters and registers repeat: 0x01 is written three times. The four-digit values
        // belong to registers from 0x80 up, which Board makes 16 bits wide for this sensor.
        return {{0x0D, 0x01}, {0x0E, 0x19}, {0x01, 0x00}, {0x01, 0x18}, {0x02, 0x04},
                {0x00, 0x04}, {0x01, 0x31}, {0xD4, 0x2132}, {0xC1, 0x6E03}, {0x10, 0xFF},
                {0x11, 0x7F}, {0xC1, 0x6E00}, {0x10, 0x6E}, {0x11, 0x10}};
    case Plugin::Oculon:
        return {{0x10, 0x41}, {0x11, 0x40}, {0x12, 0x5C}, {0x14, 0x00}, {0x1F, 0x11}, {0x71, 0x40}, {0x75, 0x82}};
    }
    return {};
}

// ---- Fixture -----------------------------------------------------------------

void CameraTest::SetUp() {
    platform::Reset();
    platform::clock::UseVirtualTime();
    // Taken after the reset, as the baseline that ExpectNothingHeld compares with.
    before_ = support::Leftovers::Now();
}

void CameraTest::TearDown() {
    if (driver.Loaded()) driver.DeInit();  // the plug-in's I2C access outlives a test, as a loaded DLL's would
    driver.Unload();
    // The wiring was built on references to the sensor and expander, so it goes before they are
    // taken off the bus.
    wiring_.clear();
    if (sensor_) unit.DetachDevice(sensor_->Address());
    if (expander_) unit.DetachDevice(platform::hw::kPortExpanderAddress);
    platform::Reset();
}

// Builds the sensor first, then whatever powers or resets it, and puts it on the bus last. The
// wiring is kept in wiring_ so that it stays in force until TearDown.
void CameraTest::Board(Plugin p) {
    SensorConfig config;
    if (p == Plugin::Vistor) {
        config.address7 = platform::hw::kWideSensorAddress;
        config.wideFrom = 0x80;
        config.softReset = false;
        // The identity is split into high and low byte: 0x5631 here, 0x4C10 for the other
        // plug-ins.
        config.defaults[kIdentityHigh] = 0x56;
        config.defaults[kIdentityLow] = 0x31;
    } else {
        config.defaults[kIdentityHigh] = 0x4C;
        config.defaults[kIdentityLow] = 0x10;
        // The registers behind Lensor's shadows, at the shadows' reset values.
        config.defaults[0x41] = 0x38;
        config.defaults[0x13] = 0xE7;
        config.defaults[0x74] = 0x19;
        config.defaults[0x3B] = 0x02;
        config.defaults[0x1E] = 0x01;
    }
    sensor_ = std::make_unique<CameraSensorModel>(config);
    switch (p) {
    case Plugin::Lensor: wiring_.push_back(platform::hw::WireAlwaysOn(*sensor_)); break;
    case Plugin::Pixra:
    case Plugin::Oculon:
        // The expander is an I2C device itself, so it needs its own place on the bus besides the
        // wiring to the sensor.
        expander_ = std::make_unique<PortExpanderModel>();
        unit.AttachDevice(platform::hw::kPortExpanderAddress, expander_.get());
        wiring_.push_back(platform::hw::WireToExpander(*expander_, *sensor_));
        break;
    case Plugin::Optiva: wiring_.push_back(platform::hw::WireSupplyPins(gpio, *sensor_, 55, 104)); break;
    case Plugin::Vistor: wiring_.push_back(platform::hw::WireResetPin(gpio, *sensor_, 106)); break;
    }
    unit.AttachDevice(sensor_->Address(), sensor_.get());
}

// Only takes the sensor off the bus. The model and its registers stay, so a test can attach it
// again.
void CameraTest::DetachSensor() { unit.DetachDevice(sensor_->Address()); }
void CameraTest::DetachExpander() { unit.DetachDevice(platform::hw::kPortExpanderAddress); }

void CameraTest::Load(Plugin p) {
    // Must come before the load, since it decides which plug-in the module name stands for.
    Install(p);
    ASSERT_TRUE(driver.Load(ModuleName(p)));
}

// Runs f on its own thread while this one moves the virtual clock; on a single thread, a sleep
// inside f would never end.
uint64_t CameraTest::Run(const std::function<uint64_t()>& f) {
    std::atomic<bool> done{false};
    uint64_t result = 0;
    std::thread call([&] {
        result = f();
        done = true;
    });
    while (!done) {
        const uint64_t now = platform::clock::NowMicroseconds();
        const uint64_t next = platform::clock::NextDeadline();
        // Steps exactly to the next deadline: at 0 with a sleep due at 100,000, it advances
        // 100,000 us. Elapsed virtual time is therefore what f waited for. UINT64_MAX means no
        // deadline, and a deadline not ahead of now must not reach the subtraction.
        if (platform::clock::TimedWaiters() > 0 && next != UINT64_MAX && next > now)
            platform::clock::Advance(next - now);
        else
            std::this_thread::yield();
    }
    call.join();
    return result;
}

void CameraTest::ExpectNothingHeld(Plugin p) {
    support::Leftovers now = support::Leftovers::Now();
    const bool keepsGpioMutex = p == Plugin::Optiva || p == Plugin::Vistor;
    // These two plug-ins may keep one handle, the GPIO mutex. With 10 handles before, 11 now
    // counts as 10, but 12 is left as it is and fails the comparison.
    if (keepsGpioMutex && now.handles == before_.handles + 1) now.handles = before_.handles;
    EXPECT_EQ(now, before_) << support::Difference(before_, now);
}

}  // namespace camera_test
