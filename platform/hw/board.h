// Inside the hardware area: what the bus and the board's models share.
#pragma once

#include <vector>

#include "platform/hw.h"

namespace platform::hw {

// Attaches the board's models at their addresses (once; cheap afterwards).
void EnsureBoard();

// Detaches every model not in `keep`, with the windows onto them.
void DetachForeignModels(const std::vector<RegisterModel*>& keep);

bool IsAttached(RegisterModel* model, uint32_t kernelBase);

struct BoardProfile;
// The profile's register pages and flash bus on the physical bus.
void AttachProfile(const BoardProfile& profile);
std::vector<RegisterModel*> ProfileModels();
void NoteReboot();
void ResetProfileCounts();

// Moves the model's physical attachments to the top, above any that overlap
// them; windows already made are untouched.
void RaisePhysical(RegisterModel* model);

// The capture path's models (capture_models.cpp): attached once, raised above
// the profile's pages whenever those change.
class GpioModel;
void SetCaptureGpio(GpioModel* gpio);
void AttachCaptureHardware();
void PowerOnCaptureHardware();
std::vector<RegisterModel*> CaptureModels();

}  // namespace platform::hw
