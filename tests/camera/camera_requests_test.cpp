// The requests every plug-in answers alike: GET of a register, SET of a
// register, and the requests refused before anything reaches the bus.
#include <cstring>

#include "camera_fixture.h"
#include "platform/modules.h"

namespace camera_test {
namespace {

// Checks the register requests and refusals that the plug-ins share, running each test once per
// plug-in. The fixture wires the board, loads and initialises the plug-in, then clears the sensor
// and bus logs, so whatever a test finds there comes from its own request. A refusal is judged by
// its FALSE result, by untouched buffers and by an empty bus log. The bind test starts from the
// plain fixture instead, because it loads the driver itself while exports are hidden.
class Requests : public CameraTest, public testing::WithParamInterface<Plugin> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        Board(GetParam());
        Load(GetParam());
        ASSERT_EQ(Init(), 1u);
        Sensor().ClearLog();
        unit.ClearLogs();
    }
};

TEST_P(Requests, GetFillsTheInputRecord) {
    Sensor().SetReg(0x0A, 0x5A);
    // The size of 0 and the param2 of 0xDEAD are deliberately wrong, so the values checked below
    // can only have been filled in by the call.
    CameraControlRecord r{0, CAMERA_TYPE_REGISTER, 0x0A, 0xDEAD};
    BYTE out[16];
    std::memset(out, 0xCC, sizeof out);
    DWORD returned = 0;
    EXPECT_EQ(driver.Ioctl(IOCTL_CAMERA_GET, &r, sizeof r, out, sizeof out, &returned), TRUE);
    EXPECT_EQ(r.size, 16u);
    EXPECT_EQ(r.type, 2u);
    EXPECT_EQ(r.param1, 0x0Au);
    EXPECT_EQ(r.param2, 0x5Au);
    EXPECT_EQ(returned, 16u);
    for (BYTE b : out) EXPECT_EQ(b, 0xCC) << "the output buffer is not written";
    // Without a count pointer as well.
    EXPECT_EQ(driver.Ioctl(IOCTL_CAMERA_GET, &r, sizeof r, out, sizeof out, nullptr), TRUE);
}

TEST_P(Requests, SetWritesTheLowByteOfParam2) {
    // The value keeps only its low byte, 0x1A5 becoming 0xA5. The GET below asks for 0x133 and so
    // reaches the same register 0x33.
    EXPECT_EQ(driver.Set(CAMERA_TYPE_REGISTER, 0x33, 0x1A5), TRUE);
    EXPECT_EQ(Sensor().Reg(0x33), 0xA5);
    DWORD value = 0;
    ASSERT_TRUE(driver.Get(0x133, &value)) << "the register is param1's low byte";
    EXPECT_EQ(value, 0xA5u);
}

// One request to be refused. The claimed length is kept apart from the record, so a short request
// still has the full 16 bytes behind it and only inSize tells the plug-in otherwise.
struct BadCase {
    const char* name;
    DWORD code;
    CameraControlRecord record;
    DWORD inSize;  // 0 with nullIn: no record
    bool nullIn;
    DWORD outSize;  // 0: no output buffer
};

constexpr DWORD kSet = IOCTL_CAMERA_SET, kGet = IOCTL_CAMERA_GET;

// The short lengths cut the record at different fields: 8 bytes end before param1, 11 inside it,
// 12 before param2, and 15 one byte short of the end.
const BadCase kBad[] = {
    {"UnknownCode", 0xB0022408, {16, 2, 0x10, 1}, 16, false, 16},
    {"CodeZero", 0, {16, 2, 0x10, 1}, 16, false, 16},
    {"SetNullRecord", kSet, {}, 16, true, 0},
    {"GetNullRecord", kGet, {}, 16, true, 16},
    {"SetOf11Bytes", kSet, {16, 4, 1, 0}, 11, false, 0},
    {"ResolutionOf12Bytes", kSet, {16, 1, 640, 480}, 12, false, 0},
    {"RegisterSetOf15Bytes", kSet, {16, 2, 0x10, 1}, 15, false, 0},
    {"GetOf15Bytes", kGet, {16, 2, 0x0A, 0}, 15, false, 16},
    {"GetOf8Bytes", kGet, {16, 2, 0x0A, 0}, 8, false, 16},
    {"GetWithoutOutput", kGet, {16, 2, 0x0A, 0}, 16, false, 0},
    {"GetWith15ByteOutput", kGet, {16, 2, 0x0A, 0}, 16, false, 15},
    {"GetOfType1", kGet, {16, 1, 0x0A, 0}, 16, false, 16},
    {"SetOfType0", kSet, {16, 0, 1, 1}, 16, false, 0},
    {"SetOfType3", kSet, {16, 3, 1, 1}, 16, false, 0},
    {"SetOfType5", kSet, {16, 5, 1, 1}, 16, false, 0},
    {"SetOfType16", kSet, {16, 16, 1, 1}, 16, false, 0},
    {"SetOfTypeAllOnes", kSet, {16, 0xFFFFFFFF, 1, 1}, 16, false, 0},
    {"UnknownSize", kSet, {16, 1, 800, 600}, 16, false, 0},
};

TEST_P(Requests, RefusedWithTheRecordUnchangedAndNothingOnTheBus) {
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.name);
        // The length is part of the condition so that the 12-byte resolution request is still
        // tried on Optiva.
        if (GetParam() == Plugin::Optiva && c.record.type == CAMERA_TYPE_RESOLUTION && c.inSize == 16)
            continue;  // Optiva writes its table for any width but three
        // The buffer is four bytes longer than the record and filled with 0xEE, so a write past
        // the record's end shows up as well as a change inside it.
        BYTE in[20];
        std::memset(in, 0xEE, sizeof in);
        std::memcpy(in, &c.record, sizeof c.record);
        BYTE before[20];
        std::memcpy(before, in, sizeof in);
        BYTE out[20];
        std::memset(out, 0xCC, sizeof out);
        DWORD returned = 77;
        EXPECT_EQ(driver.Ioctl(c.code, c.nullIn ? nullptr : in, c.inSize, c.outSize ? out : nullptr, c.outSize,
                               &returned),
                  FALSE);
        EXPECT_EQ(std::memcmp(in, before, sizeof in), 0) << "the record is unchanged";
        EXPECT_EQ(returned, 77u);
        for (BYTE b : out) EXPECT_EQ(b, 0xCC);
        // The bus log is not cleared between cases, so a case that reaches the bus makes the later
        // ones fail too; the first failing trace is the one to look at.
        EXPECT_TRUE(unit.Events().empty()) << "nothing on the bus";
    }
    EXPECT_TRUE(Writes(Sensor()).empty());
}

// Each plug-in's own refusals: the types, options and sizes it does not know.
TEST_P(Requests, UnknownTypesOptionsAndSizesOfThePlugin) {
    std::vector<CameraControlRecord> bad;
    // What one plug-in takes another may refuse: type 4 with option 1 is a valid Lensor format but
    // is refused by Pixra, Vistor and Oculon. Lensor's own entries include options one past its
    // last, such as format 5 and mode 3.
    switch (GetParam()) {
    case Plugin::Lensor:
        bad = {{16, 4, 5, 0}, {16, 6, 3, 0}, {16, 5, 0, 0}, {16, 1, 1024, 768}, {16, 1, 480, 640}};
        break;
    case Plugin::Pixra: bad = {{16, 1, 640, 480}, {16, 4, 1, 0}, {16, 7, 1, 0}}; break;
    case Plugin::Optiva: bad = {{16, 1, 176, 144}, {16, 1, 320, 240}, {16, 1, 352, 288}, {16, 6, 0, 0}}; break;
    case Plugin::Vistor: bad = {{16, 1, 1280, 1024}, {16, 4, 1, 0}, {16, 12, 1, 0}}; break;
    case Plugin::Oculon: bad = {{16, 1, 176, 144}, {16, 4, 1, 0}, {16, 15, 1, 0}}; break;
    }
    // Each record is a copy, since the request takes a writable pointer and the record is compared
    // afterwards with how it was sent.
    for (CameraControlRecord r : bad) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << " " << r.param1 << " " << r.param2);
        CameraControlRecord before = r;
        EXPECT_EQ(driver.Ioctl(IOCTL_CAMERA_SET, &r, sizeof r, nullptr, 0, nullptr), FALSE);
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
        EXPECT_TRUE(unit.Events().empty());
    }
}

TEST_P(Requests, DeInitLeavesNothingAndInitWorksAgain) {
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(GetParam());
    // Cleared after DeInit so that the comparison sees the second Init alone, which has to send
    // the whole sequence again.
    Sensor().ClearLog();
    EXPECT_EQ(Init(), 1u);
    EXPECT_EQ(Writes(Sensor()), InitWrites(GetParam()));
    EXPECT_EQ(driver.DeInit(), 1u);
    ExpectNothingHeld(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Plugins, Requests, testing::ValuesIn(kAllPlugins), PrintPlugin);

// The camera driver's bind: a missing export fails the load.
class Bind : public CameraTest, public testing::WithParamInterface<Plugin> {};

TEST_P(Bind, MissingExportFailsTheBind) {
    Install(GetParam());
    for (const char* name : {"ATM_DllEntry", "InitCamera", "IoctlCamera", "DeInitCamera"}) {
        SCOPED_TRACE(name);
        // One export is hidden at a time and put back before the next, so each failure belongs to
        // the export named in the trace.
        platform::modules::SetExportAbsent(ModuleName(GetParam()), name, true);
        EXPECT_FALSE(driver.Load(ModuleName(GetParam())));
        EXPECT_EQ(platform::modules::LoadCount(ModuleName(GetParam())), 0) << "the library is freed";
        platform::modules::SetExportAbsent(ModuleName(GetParam()), name, false);
    }
    // With all the exports back the same module binds, which shows that the hidden ones caused the
    // failures.
    EXPECT_TRUE(driver.Load(ModuleName(GetParam())));
    EXPECT_FALSE(driver.Load(u"Camera.dll")) << "no such plug-in";
}

INSTANTIATE_TEST_SUITE_P(Plugins, Bind, testing::ValuesIn(kAllPlugins), PrintPlugin);

}  // namespace
}  // namespace camera_test
