// The capture thread against the GDI stand-in, in ring and polling mode: a
// test viewer on loopback decodes every update and must see the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "peer.h"
#include "platform/board_profile.h"
#include "platform/clock.h"
#include "platform/display_ring.h"
#include "platform/faults.h"
#include "platform/gdi.h"
#include "screen_pattern.h"
#include "platform/hwsvc.h"
#include "platform/kobjects.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "platform/winsock.h"
#include "rfbsrv.h"
#include "support/fault_loop.h"

namespace {

namespace display = platform::display;
namespace gdi = platform::gdi;
using viewer::Message;

using screen::Arrow;
using screen::PaintPattern;

struct Mode {
    const char* name;
    int bitsPerPixel;
    DWORD encoding;
};

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        rfbsrv::ReleaseDirtyRectRing();
        platform::winsock::RedirectPort(5900, 0);
        consumed_ = 0;
    }
    void TearDown() override {
        Stop();
        rfbsrv::ReleaseDirtyRectRing();
        EXPECT_EQ(gdi::LiveObjects(), 0);
        platform::Reset();
    }

    // The driver's ring at the address the board selects, and the library.
    void WithRing(uint32_t capacity = 64) {
        platform::hwsvc::Install();
        display::InstallRing(display::kRingAddress, capacity);
    }

    // A viewer connected and the capture started in virtual time.
    void Start(int width, int height, int bitsPerPixel, DWORD encoding) {
        Connect(width, height, bitsPerPixel, encoding);
        ASSERT_TRUE(server_->tracker.StartCapture());
    }
    // A viewer connected, in virtual time, the capture not yet started.
    void Connect(int width, int height, int bitsPerPixel, DWORD encoding) {
        gdi::SetScreen(width, height, bitsPerPixel);
        server_ = std::make_unique<rfbsrv::VncServer>();
        std::thread accept([&] { EXPECT_EQ(server_->AcceptClient(5900), 0); });
        int fd = peer::Connect(platform::winsock::WaitForListening(5900, 30000));
        ASSERT_GE(fd, 0);
        accept.join();
        reader_ = std::make_unique<peer::Reader>(fd);
        b_ = bitsPerPixel == 16 ? 2 : 4;
        seen_ = std::make_unique<viewer::Frame>(width, height, b_);
        seen_->Fill(0xA5A5A5A5u);
        server_->tracker.encoding = encoding;
        platform::clock::UseVirtualTime();
    }

    void Stop() {
        if (server_ == nullptr) return;
        server_->tracker.StopCapture();
        server_->CloseConnection();
        reader_.reset();
        server_.reset();
    }

    // One pass: the clock moves once the thread waits, then the messages
    // that pass sent are read and applied.
    std::vector<Message> Pass() {
        EXPECT_TRUE(platform::clock::WaitForTimedWaiters(1, 30000));
        const DWORD before = server_->tracker.passes.load();
        platform::clock::Advance(50000);
        // The 30-s limit only keeps a broken thread from hanging the test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_->tracker.passes.load() == before && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        EXPECT_NE(server_->tracker.passes.load(), before) << "no pass ran";
        std::vector<BYTE> stream = reader_->WaitFor(platform::winsock::SentBytes());
        std::vector<BYTE> fresh(stream.begin() + static_cast<long>(consumed_), stream.end());
        consumed_ = stream.size();
        std::vector<Message> messages;
        EXPECT_TRUE(viewer::Split(fresh, b_, &messages));
        viewer::Decode(messages, seen_.get());
        return messages;
    }

    // Pixels where the viewer's picture differs from the screen (with the
    // cursor drawn at `cursor` when given).
    int Differences(const POINT* cursor) {
        int differ = 0;
        for (int y = 0; y < seen_->height; ++y)
            for (int x = 0; x < seen_->width; ++x) {
                uint32_t want = cursor ? gdi::ScreenWithCursor(x, y, cursor->x, cursor->y) : gdi::ScreenPixel(x, y);
                if (seen_->Rgb(x, y) != want) ++differ;
            }
        return differ;
    }

    std::unique_ptr<rfbsrv::VncServer> server_;
    std::unique_ptr<peer::Reader> reader_;
    std::unique_ptr<viewer::Frame> seen_;
    int b_ = 2;
    size_t consumed_ = 0;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class CaptureModes : public Capture, public ::testing::WithParamInterface<Mode> {};

const Mode kModes[] = {{"Raw16", 16, rfbsrv::kEncodingRaw},
                       {"Hextile16", 16, rfbsrv::kEncodingHextile},
                       {"Raw24", 24, rfbsrv::kEncodingRaw},
                       {"Hextile32", 32, rfbsrv::kEncodingHextile}};

TEST_P(CaptureModes, RingModeUpdatesRebuildTheScreenWithTheCursor) {
    const Mode mode = GetParam();
    WithRing();
    gdi::SetCursorSize(8, 12);
    gdi::SetCursorShape(Arrow());
    gdi::SetCursorPos(100, 150);
    Start(240, 320, mode.bitsPerPixel, mode.encoding);
    PaintPattern(240, 320, 1);
    Pass();
    POINT cursor{100, 150};
    EXPECT_EQ(Differences(&cursor), 0);
    EXPECT_EQ(display::Word(display::kRingControlAt), 0u);

    // The driver reports a changed area; the pointer moves across it.
    gdi::FillScreen(30, 40, 90, 77, 0x123456);
    display::PushRect(30, 40, 89, 76);
    gdi::SetCursorPos(60, 50);
    Pass();
    cursor = {60, 50};
    EXPECT_EQ(Differences(&cursor), 0);

    // An area nobody reported is not sent.
    gdi::FillScreen(200, 300, 210, 310, 0xFFFFFF);
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(Differences(&cursor), 100);
}

TEST_P(CaptureModes, PollingModeSendsChangesAndRequests) {
    const Mode mode = GetParam();
    gdi::SetCursorSize(8, 12);
    gdi::SetCursorShape(Arrow());
    gdi::SetCursorPos(150, 20);
    POINT cursor{150, 20};
    // Edge tiles narrower and lower; 16-bit rows padded to 4 bytes.
    Start(245, 100, mode.bitsPerPixel, mode.encoding);
    PaintPattern(245, 100, 7);
    // The start's full-screen update goes out in polling mode too.
    Pass();
    EXPECT_EQ(Differences(&cursor), 0);

    // One pixel: a band one row high and one tile wide, Raw.
    gdi::SetScreenPixel(70, 60, gdi::ScreenPixel(70, 60) ^ 0x808080u);
    std::vector<Message> sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].x, 64);
    EXPECT_EQ(sent[0].y, 60);
    EXPECT_EQ(sent[0].w, 32);
    EXPECT_EQ(sent[0].h, 1);
    EXPECT_EQ(sent[0].encoding, rfbsrv::kEncodingRaw);
    EXPECT_EQ(Differences(&cursor), 0);

    // Changes in the last, narrower tile, on two rows.
    gdi::SetScreenPixel(244, 97, gdi::ScreenPixel(244, 97) ^ 0x808080u);
    gdi::SetScreenPixel(235, 99, gdi::ScreenPixel(235, 99) ^ 0x080808u);
    sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].x, 224);
    EXPECT_EQ(sent[0].y, 97);
    EXPECT_EQ(sent[0].w, 21);
    EXPECT_EQ(sent[0].h, 3);
    EXPECT_EQ(Differences(&cursor), 0);

    // Nothing changed: nothing sent. A viewer's full request is honoured.
    EXPECT_TRUE(Pass().empty());
    server_->tracker.AddUpdateRect(10, 10, 19, 14);
    sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].x, 10);
    EXPECT_EQ(sent[0].w, 10);
    EXPECT_EQ(sent[0].encoding, mode.encoding);

    // The pointer moves: both its areas are sent, with the cursor drawn, and
    // the next pass finds nothing changed.
    gdi::SetCursorPos(200, 70);
    cursor = {200, 70};
    EXPECT_EQ(Pass().size(), 2u);
    EXPECT_EQ(Differences(&cursor), 0);
    EXPECT_TRUE(Pass().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, CaptureModes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// Messages that cover the screen as one update: full-width strips from the
// top to the bottom.
bool OneFullScreenUpdate(const std::vector<Message>& sent, int width, int height) {
    int y = 0;
    for (const Message& m : sent) {
        if (m.x != 0 || m.w != width || m.y != y) return false;
        y += m.h;
    }
    return y == height;
}

TEST_F(Capture, FiveHundredTwelveRectanglesBecomeOneFullScreenUpdate) {
    for (int total : {511, 512}) {
        SetUp();
        WithRing(400);
        Start(240, 320, 16, rfbsrv::kEncodingRaw);
        Pass();
        // 300 from the driver, the rest from the stack; no two overlap.
        for (int i = 0; i < total; ++i) {
            int x = (i % 24) * 10, y = (i / 24) * 10;
            if (i < 300) {
                display::PushRect(x, y, x, y);
            } else {
                server_->tracker.AddUpdateRect(x, y, x, y);
            }
        }
        std::vector<Message> sent = Pass();
        if (total == 512) {
            EXPECT_TRUE(OneFullScreenUpdate(sent, 240, 320)) << sent.size() << " messages";
        } else {
            EXPECT_EQ(sent.size(), 511u);
        }
        TearDown();
    }
}

struct BadRing {
    const char* name;
    uint32_t offset;
    uint32_t value;
};

TEST_F(Capture, BrokenRingIsNeverReadAndSendsTheWholeScreen) {
    const BadRing cases[] = {
        {"capacity 0", display::kRingCapacityAt, 0},
        {"capacity 510", display::kRingCapacityAt, 510},
        {"capacity huge", display::kRingCapacityAt, 0xFFFFFFF0u},
        {"read at capacity", display::kRingReadAt, 64},
        {"read huge", display::kRingReadAt, 0x7FFFFFFFu},
        {"write at capacity", display::kRingWriteAt, 64},
    };
    for (const BadRing& c : cases) {
        SetUp();
        WithRing(64);
        Start(240, 320, 16, rfbsrv::kEncodingHextile);
        Pass();
        display::SetWord(c.offset, c.value);
        gdi::FillScreen(0, 0, 240, 320, 0x336699);
        std::vector<Message> sent = Pass();
        EXPECT_TRUE(OneFullScreenUpdate(sent, 240, 320)) << c.name;
        EXPECT_EQ(Differences(nullptr), 0) << c.name;
        EXPECT_EQ(display::EntryReads(), 0u) << c.name;
        EXPECT_LE(display::FarthestByte(), display::kRingEntriesAt) << c.name;
        TearDown();
    }
}

TEST_F(Capture, RingOfMostEntriesWrapsInsideTheMapping) {
    WithRing(rfbsrv::kRingMostEntries);
    display::SetWord(display::kRingWriteAt, 507);
    display::SetWord(display::kRingReadAt, 507);
    Start(240, 320, 16, rfbsrv::kEncodingRaw);
    Pass();
    display::PushRect(5, 6, 7, 8);     // entry 508, the last
    display::PushRect(9, 10, 11, 12);  // entry 0
    std::vector<Message> sent = Pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].x, 9);  // sent from the last in the list to the first
    EXPECT_EQ(sent[1].x, 5);
    EXPECT_EQ(display::Word(display::kRingReadAt), 0u);
    EXPECT_EQ(display::FarthestByte(), display::kRingEntriesAt + 16 * rfbsrv::kRingMostEntries);
}

TEST_F(Capture, RingIsFoundAtTheAddressTheBoardWordSelects) {
    struct Case {
        const char* name;
        uint32_t boardWord;
        unsigned entries;
        uint32_t address;
    } cases[] = {
        {"PXA3xx marker", 0xDEADDEADu, platform::hwsvc::kAllEntries, display::kRingAddressPxa3xx},
        {"other board", 0x000000C9u, platform::hwsvc::kAllEntries, display::kRingAddress},
        {"marker through MapPhysical", 0xDEADDEADu,
         platform::hwsvc::kAllEntries & ~platform::hwsvc::kMapIoSpace, display::kRingAddressPxa3xx},
    };
    for (const Case& c : cases) {
        SetUp();
        ASSERT_TRUE(platform::hw::SetPhysicalWord(0x48000008u, c.boardWord));
        platform::hwsvc::Install(c.entries);
        display::InstallRing(c.address, 16);
        EXPECT_EQ(rfbsrv::AttachDirtyRectRing(0), 1) << c.name;
        auto copies = platform::hwsvc::AllocCopies();
        ASSERT_EQ(copies.size(), 1u) << c.name;
        EXPECT_EQ(copies[0].size, 0x2000u);
        EXPECT_EQ(copies[0].label, "DispDrvrInitialize:v_pRectList");
        EXPECT_EQ(copies[0].kernelAddress, c.address) << c.name;
        EXPECT_EQ(platform::hwsvc::LiveMappings().size(), 0u) << "probe left mapped";
        EXPECT_EQ(platform::hwsvc::MapCalls(), c.entries & platform::hwsvc::kMapIoSpace ? 1 : 0) << c.name;
        EXPECT_EQ(display::Word(display::kRingControlAt), 0u);
        // Once attached, later calls do nothing more.
        display::SetWord(display::kRingControlAt, 7);
        EXPECT_EQ(rfbsrv::AttachDirtyRectRing(0), 1);
        EXPECT_EQ(display::Word(display::kRingControlAt), 7u);
        EXPECT_EQ(platform::hwsvc::AllocCopies().size(), 1u);
        rfbsrv::ReleaseDirtyRectRing();
        TearDown();
    }
}

TEST_F(Capture, NoLibraryExportOrMagicMeansPolling) {
    const char* cases[] = {"no library", "no export", "no magic", "mapping fails"};
    for (const char* name : cases) {
        SetUp();
        std::string c = name;
        if (c != "no library") platform::hwsvc::Install();
        if (c == "no export") platform::modules::SetExportAbsent(u"hwsvc_app.dll", "VirtualAllocCopy", true);
        display::InstallRing(display::kRingAddress, 16);
        if (c == "no magic") display::SetWord(display::kRingMagicAt, 0x31415901u);
        if (c == "mapping fails") display::RemoveRing();
        EXPECT_EQ(rfbsrv::AttachDirtyRectRing(0), 0) << name;
        EXPECT_EQ(display::Word(display::kRingControlAt), 0xFFFFFFFFu) << name;  // never written
        // The failed mapping is given back and a later start tries again.
        EXPECT_EQ(platform::hw::MappedWindows(), 0) << name;
        Start(240, 320, 16, rfbsrv::kEncodingRaw);
        Pass();
        gdi::SetScreenPixel(3, 4, 0xFFFFFF);
        std::vector<Message> sent = Pass();
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_EQ(sent[0].w, 32) << name;  // a polling band
        EXPECT_EQ(sent[0].h, 1) << name;
        TearDown();
    }
}

// Until the capture thread sits in its wait for the first pass or has given
// up (real time: the 30-s limit only keeps a broken thread from hanging the
// test).
bool CaptureThreadSettled(size_t threadsBefore) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::kobjects::RunningThreads() != threadsBefore && platform::clock::TimedWaiters() == 0) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

TEST_F(Capture, DrawingObjectsThatCannotBeMadeEndTheThreadCleanly) {
    // The thread's GetDC, two memory contexts and two bitmaps, each refused
    // in turn, once and from then on: the thread gives up by itself, before
    // any pass, and leaves no object behind.
    Connect(240, 320, 16, rfbsrv::kEncodingRaw);
    size_t threads = 0;
    support::FaultLoop loop;
    loop.prep = [&] { threads = platform::kobjects::RunningThreads(); };
    loop.body = [&] { return server_->tracker.StartCapture() && CaptureThreadSettled(threads); };
    loop.check = [&](const support::FaultRun& run) {
        if (run.metElsewhere) {
            EXPECT_EQ(platform::kobjects::RunningThreads(), threads) << "the thread goes on";
        }
        server_->tracker.StopCapture();
        EXPECT_EQ(platform::winsock::SentBytes(), 0u);
    };
    for (const support::FaultLoopResult& r : support::RunFaultLoops(loop, {platform::faults::Point::GdiCreate})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_EQ(r.refused, 5u) << r;
    }
}

TEST_F(Capture, StartFailsCleanlyWithoutItsEventOrThread) {
    rfbsrv::UpdateTracker tracker;
    bool started = false;
    support::FaultLoop loop;
    loop.body = [&] { return started = tracker.StartCapture(); };
    loop.check = [&](const support::FaultRun&) {
        tracker.StopCapture();  // with nothing started, nothing to stop
        started = false;
    };
    for (const support::FaultLoopResult& r :
         support::RunFaultLoops(loop, {platform::faults::Point::EventCreate, platform::faults::Point::ThreadCreate})) {
        EXPECT_TRUE(r.Clean()) << r;
        EXPECT_EQ(r.refused, 1u) << r;
    }
}

TEST_F(Capture, StopEndsTheThreadWithoutWaitingOutThePass) {
    Start(240, 320, 16, rfbsrv::kEncodingRaw);
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1, 30000));
    Stop();  // no clock advance: the stop wakes the pass wait
    EXPECT_EQ(platform::clock::TimedWaiters(), 0);
}

TEST(Gdi, BlitsConvertLayoutsAndInvert) {
    platform::Reset();
    gdi::SetScreen(4, 3, 24);
    gdi::SetScreenPixel(1, 2, 0x12F456);
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 24);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 3, 1, 16, BI_RGB, 0, 3780, 3780, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    HGDIOBJ before = SelectObject(memory, bitmap);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(DeleteObject(bitmap));  // still selected
    ASSERT_TRUE(BitBlt(memory, 0, 0, 4, 3, screen, 0, 0, SRCCOPY));
    // Bottom-up rows of 8 bytes: (1, 2) is in the first row; 5-5-5.
    const BYTE* p = static_cast<const BYTE*>(bits);
    EXPECT_EQ(p[2] | p[3] << 8, (0x12 >> 3) << 10 | (0xF4 >> 3) << 5 | (0x56 >> 3));
    ASSERT_TRUE(BitBlt(memory, 0, 0, 4, 3, screen, 0, 0, SRCINVERT));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(SelectObject(memory, before), bitmap);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    EXPECT_EQ(gdi::LiveObjects(), 0);
    info.bmiHeader.biBitCount = 8;
    EXPECT_EQ(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    platform::Reset();
}

}  // namespace
