// Audits of a medium straight from the flash array, for every workload whose
// storage sits on the medium: the unit headers, the fragment status bytes and
// the unit table of the open medium.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unit_format.h"
#include "volume_context.h"

namespace powercut {

// Every unit header valid, its status word un-torn and 0xF000 or 0xFFFC,
// the medium parameters those of `expected`, one spare, every logical
// number held by one unit.
void AuditHeaders(uint32_t region, const MediumParameters& expected,
                  std::vector<std::string>* problems);

// Every status byte of every unit whole (no torn pair, a state of the
// sequence), and the unit table of the open medium as the bytes count it:
// the physical unit of each logical unit as its header names it, the free,
// dirty and next-free counts.
void AuditUnitTable(VolumeContext* ctx, uint32_t region, std::vector<std::string>* problems);

}  // namespace powercut
