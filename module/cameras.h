// The module's camera sensors on the I2C bus, and the report of the camera
// plug-ins the board state names.
#pragma once

#include <memory>
#include <vector>

#include "platform/camera_models.h"

namespace platform::boot {

// The board's wiring: the always-on sensor with 8-bit registers (Lensor's)
// and the 16-bit sensor behind the reset line on GPIO 106 (Vistor's).
class CamerasOnBoard {
public:
    CamerasOnBoard();
    ~CamerasOnBoard();

private:
    std::unique_ptr<hw::CameraSensorModel> sensor_, wideSensor_;
    std::vector<std::unique_ptr<hw::SensorWiring>> wiring_;
};

// Loads each plug-in named under "Drivers\Camera\Plugins" as the camera
// driver would, brings its sensor up and prints one line: the sensor's
// identity (registers 0x0A and 0x0B), or why it was not found.
void ReportCameras();

}  // namespace platform::boot
