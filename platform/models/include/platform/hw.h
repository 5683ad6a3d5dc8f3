// The hardware bus: register blocks of the module, each owned by a model at
// its kernel virtual address. VirtualCopy maps a reservation onto the model
// that owns the address; READ_/WRITE_REGISTER_* on that window reach it.
#pragma once

#include <cstdint>

namespace platform::hw {

class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    // offset: byte offset within the block; width: 1, 2 or 4 bytes.
    virtual uint32_t Read(uint32_t offset, int width) = 0;
    virtual void Write(uint32_t offset, uint32_t value, int width) = 0;
};

// The model answers kernel addresses [base, base + size).
void Attach(uint32_t kernelBase, uint32_t size, RegisterModel* model);
void Detach(RegisterModel* model);

// Windows currently mapped onto any model (tests check that a driver
// releases what it mapped).
int MappedWindows();

}  // namespace platform::hw
