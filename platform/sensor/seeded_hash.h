// The seeded hash and the small curves the synthetic fingers draw with: one
// copy, so a print, its impressions and the plain texture stay reproducible
// from the same seeds.
#pragma once

#include <cstdint>

namespace platform::sensor::seeded {

inline uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// A hash's low 24 bits as a value in [0, 1).
inline double Unit(uint32_t h) { return (h & 0xFFFFFF) / double(0x1000000); }

inline double Smooth(double t) { return t * t * (3 - 2 * t); }

}  // namespace platform::sensor::seeded
