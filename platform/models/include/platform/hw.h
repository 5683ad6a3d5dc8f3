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
    // `count` 16-bit reads of one register in order; a model may take them in one go.
    virtual void ReadWords(uint32_t offset, uint16_t* out, uint32_t count) {
        for (uint32_t i = 0; i < count; i++) out[i] = static_cast<uint16_t>(Read(offset, 2));
    }
};

// The model answers kernel addresses [base, base + size).
void Attach(uint32_t kernelBase, uint32_t size, RegisterModel* model);
void Detach(RegisterModel* model);

// Windows currently mapped onto any model (tests check that a driver
// releases what it mapped).
int MappedWindows();

}  // namespace platform::hw

namespace platform::hw {

// ---- The physical bus ---------------------------------------------------------
// VirtualCopy with PAGE_PHYSICAL takes the physical address shifted right by 8
// (40 bits); the bus is 32 bits wide, so the address wraps at 4 GB. A model
// owns physical [base, base + size); bytes no model owns read all ones and
// ignore writes.
void AttachPhysical(uint32_t physicalBase, uint32_t size, RegisterModel* model);
void DetachPhysical(RegisterModel* model);

// Reads of bytes no model owns (each access counts once).
uint64_t OpenBusReads();
void ClearOpenBusReads();

// A physical copy whose range holds an address armed at
// faults::Point::PhysicalMap fails (platform/faults.h).

// Physical copies made so far (successful ones).
uint64_t PhysicalCopies();

}  // namespace platform::hw
