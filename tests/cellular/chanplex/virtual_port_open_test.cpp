// A virtual port whose open fails says why in its last error: the module
// refused the DLCI, or the multiplexer did not start.
#include <gtest/gtest.h>

#include <string>

#include "chanplex/chanplex_fixture.h"

namespace {

using namespace chanplex_test;

struct Refusal {
    const char* name;
    bool dm, refuseCmux;
    DWORD error;  // 0: any but 0
};

class VirtualPortRefusal : public ChanplexFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(VirtualPortRefusal, TheOpenFailsWithAnErrorThatSaysSo) {
    const Refusal& c = GetParam();
    Quirks q;
    q.peer.dmForSabm = c.dm;
    q.refuseCmux = c.refuseCmux;
    Boot({}, q);
    ActivatePorts();
    DWORD error = 0;
    EXPECT_FALSE(Drive([&] {
        SetLastError(0);
        HANDLE h = CreateFileW(u"VCA1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
        return h != INVALID_HANDLE_VALUE;
    }));
    if (c.error != 0) {
        EXPECT_EQ(error, c.error);
    } else {
        EXPECT_NE(error, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualPortRefusal,
                         ::testing::Values(Refusal{"DmForTheSabm", true, false, ERROR_CONNECTION_REFUSED},
                                           Refusal{"NoStart", false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
