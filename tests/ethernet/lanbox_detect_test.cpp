// The detection entry over the PC-card services: which cards it takes, what
// it asks of the services, and that every path leaves the card unconfigured
// and its calls released.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lanbox.h"
#include "platform/banked_nic.h"
#include "platform/modules.h"
#include "platform/pccard.h"
#include "platform/platform.h"
#include "support/auto_clock.h"
#include "support/leftovers.h"

namespace {

namespace pc = platform::pccard;

// The nine services the detection binds from PCMCIA.DLL. The failure test at the end walks this
// list, using each string both as the export to hide and as the call to refuse, so the spelling
// must match the export names exactly.
const char* const kEntries[] = {
    "CardGetParsedTuple",       "CardMapWindow",     "CardRegisterClient",
    "CardDeregisterClient",     "CardRequestConfiguration", "CardReleaseConfiguration",
    "CardRequestWindow",        "CardReleaseWindow", "CardResetFunction",
};

class LanboxDetect : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        // The clock starts after the platform reset and is dropped before the next one in
        // TearDown, so it only runs between the two.
        clock.emplace(100000);  // the probe's 2 s pass at once
    }
    void TearDown() override {
        clock.reset();
        platform::Reset();
    }

    LPWSTR Detect(UCHAR type = 6) {
        // Emptied first so that a name left by an earlier call in the same test cannot pass for
        // this call's result.
        name[0] = 0;
        return lanbox::DetectLANBOX(CARD_SOCKET_HANDLE{0, 0}, type, name, 16);
    }
    // The calls made, by entry name.
    static std::vector<std::string> Entries() {
        // Only the names are kept, in call order, so a whole sequence can be compared with one
        // expected list.
        std::vector<std::string> out;
        for (const pc::CardCall& c : pc::CardCalls()) out.push_back(c.entry);
        return out;
    }
    void ExpectReleased() {
        // Four separate traces are checked: what the card services still hold for a client, the
        // card's option register, its I/O enable and the load count of the module. The last must
        // be exactly 0, so the helper suits only tests where nothing else keeps PCMCIA.DLL loaded.
        EXPECT_EQ(pc::Holdings(), pc::CardHoldings{});
        EXPECT_EQ(pc::OptionRegister(), 0) << "card left unconfigured";
        EXPECT_FALSE(pc::IoEnabled());
        EXPECT_EQ(platform::modules::LoadCount(u"PCMCIA.DLL"), 0);
    }

    std::optional<support::AutoClock> clock;
    platform::hw::BankedNicModel chip;
    WCHAR name[16];
};

TEST_F(LanboxDetect, TakesA32PortCardAtTheKnownBasesOnly) {
    struct Case {
        // The bases the card offers, in order. The expected option byte is taken from the size of
        // this list, so a known base has to stand last: {0x280, 0x340} is mapped at 0x340 and
        // expects option byte 2.
        std::vector<uint32_t> bases;
        // Replaces the first byte read from the card; left empty, the card answers by itself.
        std::optional<uint8_t> byte0;
        bool withChip;
        bool taken;
        // Zero means that no offered base is known, so no window is asked for at all.
        uint32_t mappedAt;
    } cases[] = {
        {{0x300}, {}, true, true, 0x300},
        {{0x360}, {}, true, true, 0x360},
        {{0x280}, {}, true, false, 0},
        {{0x280, 0x340}, {}, true, true, 0x340},
        {{0x300}, 0x23, false, true, 0x300},  // '#'
        {{0x300}, 0x00, false, false, 0x300},
        {{0x300}, {}, false, true, 0x300},    // plain latches echo the '!'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bases.back() << " chip " << c.withChip);
        pc::Card card = pc::NetworkCard(c.withChip ? &chip : nullptr, c.bases);
        card.byte0 = c.byte0;
        pc::PlaceCard(card);
        // Cleared after the card is placed, so that index 0 of the log is the detection's own
        // first call.
        pc::ClearCardCalls();
        LPWSTR result = Detect();
        EXPECT_EQ(result != nullptr, c.taken);
        if (c.taken) {
            EXPECT_EQ(result, name);
            EXPECT_EQ(std::u16string(name), u"LANBOX");
        }
        // This branch also covers the card that is mapped but then refused (first byte 0x00). It
        // expects the same nine calls, so reset and release do not depend on the probe's outcome.
        if (c.mappedAt != 0) {
            const std::vector<pc::CardCall> calls = pc::CardCalls();
            const std::vector<std::string> order = {
                "CardGetParsedTuple",       "CardRegisterClient", "CardRequestWindow",
                "CardMapWindow",            "CardRequestConfiguration", "CardResetFunction",
                "CardReleaseConfiguration", "CardReleaseWindow",  "CardDeregisterClient"};
            EXPECT_EQ(Entries(), order);
            EXPECT_EQ(calls[0].b, 0x1Bu);
            EXPECT_EQ(calls[0].c, 10u);
            EXPECT_EQ(calls[1].client.fAttributes, 0x1Cu);
            EXPECT_EQ(calls[1].client.fEventMask, 0x180u);
            EXPECT_EQ(calls[2].window.fAttributes, 1);
            // The window asked for and the length mapped below are the same 32 ports, written here
            // as 0x20.
            EXPECT_EQ(calls[2].window.uWindowSize, 0x20u);
            EXPECT_EQ(calls[2].window.fAccessSpeed, 0x80);
            EXPECT_EQ(calls[3].a, c.mappedAt);
            EXPECT_EQ(calls[3].b, 32u);
            const CARD_CONFIG_INFO& cfg = calls[4].config;
            EXPECT_EQ(cfg.fAttributes, 0);
            EXPECT_EQ(cfg.fInterfaceType, 2);
            EXPECT_EQ(cfg.uVcc, 0x32);
            EXPECT_EQ(cfg.uVpp1, 0);
            EXPECT_EQ(cfg.uVpp2, 0);
            EXPECT_EQ(cfg.fRegisters, 3);
            EXPECT_EQ(cfg.uConfigReg, c.bases.size());  // the entry's option byte (1, 2 ...)
            EXPECT_EQ(cfg.uStatusReg, 0x21);
        } else {
            // With only 0x280 on offer the detection ends after reading the tuples, before it
            // registers a client, so there is nothing to undo.
            EXPECT_EQ(Entries(), std::vector<std::string>{"CardGetParsedTuple"});
        }
        ExpectReleased();
    }
}

TEST_F(LanboxDetect, DeviceTypeFiveLoadsNothing) {
    // The card placed here is one that type 6 would accept, so the null result can only come from
    // the device type.
    pc::PlaceCard(pc::NetworkCard(&chip));
    EXPECT_EQ(Detect(5), nullptr);
    EXPECT_TRUE(pc::CardCalls().empty());
    EXPECT_EQ(platform::modules::LoadCount(u"PCMCIA.DLL"), 0);
}

TEST_F(LanboxDetect, AShortNameBufferIsNeverWritten) {
    pc::PlaceCard(pc::NetworkCard(&chip));
    // "LANBOX" and its terminator need seven characters, so six is one too few. The fill of ones
    // makes a write to the first character show, even a terminator.
    WCHAR small[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(lanbox::DetectLANBOX(CARD_SOCKET_HANDLE{0, 0}, 6, small, 6), nullptr);
    EXPECT_EQ(small[0], 1);
    EXPECT_TRUE(pc::CardCalls().empty());
}

// The module or any one entry missing, or any entry failing: not taken, the
// card unconfigured, everything acquired released, nothing else leaked.
TEST_F(LanboxDetect, EachMissingOrFailingEntryLeavesTheCardUnconfigured) {
    pc::PlaceCard(pc::NetworkCard(&chip));
    // Taken once the card is in place, so the baseline includes whatever placing it costs.
    const support::Leftovers before = support::Leftovers::Now();
    // The module is made available again before the release check and before the loop, which needs
    // it for its own failures.
    platform::modules::SetAbsent(u"PCMCIA.DLL", true);
    EXPECT_EQ(Detect(), nullptr);
    platform::modules::SetAbsent(u"PCMCIA.DLL", false);
    ExpectReleased();
    for (const char* entry : kEntries) {
        SCOPED_TRACE(entry);
        // Each entry fails in two ways: first it cannot be found in the module, then it is found
        // but its call is refused. The first must stop the detection before any card call, the
        // second only once that call is reached.
        platform::modules::SetExportAbsent(u"PCMCIA.DLL", entry, true);
        pc::ClearCardCalls();
        EXPECT_EQ(Detect(), nullptr);
        EXPECT_TRUE(pc::CardCalls().empty()) << "nothing called before all nine are bound";
        platform::modules::SetExportAbsent(u"PCMCIA.DLL", entry, false);
        ExpectReleased();

        pc::FailCardEntry(entry, true);
        LPWSTR result = Detect();
        // The refusal is lifted before the checks, so it reaches neither the clean-up below nor
        // the next entry.
        pc::FailCardEntry(entry, false);
        const std::string e = entry;
        // Failures after the probe are not the card's: it was taken.
        const bool afterProbe = e == "CardResetFunction" || e == "CardReleaseConfiguration" ||
                                e == "CardReleaseWindow" || e == "CardDeregisterClient";
        // Of the nine, the five calls leading up to the probe must give null; the four listed
        // above come after it and must still return the name.
        EXPECT_EQ(result != nullptr, afterProbe);
        if (!afterProbe) {
            ExpectReleased();
        } else {
            // A release the services refused leaves its holding: start afresh.
            pc::Reset();
            pc::PlaceCard(pc::NetworkCard(&chip));
        }
        EXPECT_EQ(support::Leftovers::Now(), before);
    }
}

TEST_F(LanboxDetect, InsertionRunsTheInstalledDetectionEntry) {
    WCHAR key[64];
    // Insertion finds the detection through the registry, so the install has to come first.
    ASSERT_NE(lanbox::Install_Driver(nullptr, key, 64), nullptr);
    // Both cards carry the same chip and differ only in their base, so the base alone decides
    // between an empty name and "LANBOX".
    EXPECT_EQ(pc::InsertCard(pc::NetworkCard(&chip, {0x280})), u"");
    EXPECT_EQ(pc::InsertCard(pc::NetworkCard(&chip, {0x300})), u"LANBOX");
    ExpectReleased();
}

}  // namespace
