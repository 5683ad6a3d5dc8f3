// The camera plug-ins in the simulated module's module table. Lensor and
// Optiva share a file name: the module carries Lensor.
#include "lensor.h"
#include "oculon.h"
#include "pixra.h"
#include "platform/modules.h"
#include "vistor.h"

namespace {

const platform::modules::BuiltIn lensor(lensor::InstallModule);
const platform::modules::BuiltIn pixra(pixra::InstallModule);
const platform::modules::BuiltIn vistor(vistor::InstallModule);
const platform::modules::BuiltIn oculon(oculon::InstallModule);

}  // namespace
