// The download tool's pieces without a server: the update's command line,
// the growth of the object store, the settings.
#include <gtest/gtest.h>

#include <string>

#include "netfetch.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "romburn.h"
#include "tool_settings.h"

namespace {

TEST(NetfetchUnit, Placeholder) { SUCCEED(); }

}  // namespace
