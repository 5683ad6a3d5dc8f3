// The library's status codes: signed 16-bit, 0 for success, negative for a
// failure or a swipe fault. They never leave the library: the exports turn
// them into their own results and events.
#pragma once

#include <cstdint>

namespace ridgemx {

typedef int16_t FqStatus;

constexpr FqStatus FQ_OK = 0;
constexpr FqStatus FQ_ERR_FORMAT = -102;        // a template record is malformed
constexpr FqStatus FQ_ERR_NOT_OPEN = -114;      // a session block is missing, the sensor is not open, or an argument is NULL
constexpr FqStatus FQ_ERR_BAD_ARGUMENT = -117;  // a negative read length, or a hold code other than 1 or 2
constexpr FqStatus FQ_ERR_DEVICE = -123;        // opening the sensor device or a control call failed
constexpr FqStatus FQ_ERR_NO_MEMORY = -125;     // an allocation failed
constexpr FqStatus FQ_ERR_PARAM = -127;         // a bad parameter or index; a container allocation failed
constexpr FqStatus FQ_ERR_BAD_NODE = -128;      // a graph node that is 0xFFFF or does not exist

// Swipe faults. Three lengths each of a slow and of a short swipe have their
// own codes: below 96 rows, below 144 and below 192.
constexpr FqStatus FQ_SWIPE_TOO_FAST = -182;
constexpr FqStatus FQ_SWIPE_DIRTY = -183;
constexpr FqStatus FQ_SWIPE_TOO_SLOW_144 = -184;
constexpr FqStatus FQ_SWIPE_TOO_SLOW = -185;
constexpr FqStatus FQ_SWIPE_TOO_SLOW_192 = -186;
constexpr FqStatus FQ_SWIPE_TOO_SHORT_144 = -187;
constexpr FqStatus FQ_SWIPE_TOO_SHORT = -188;
constexpr FqStatus FQ_SWIPE_TOO_SHORT_192 = -189;
constexpr FqStatus FQ_SWIPE_FAR_LEFT = -191;
constexpr FqStatus FQ_SWIPE_FAR_RIGHT = -192;
constexpr FqStatus FQ_SWIPE_LOW_PRESSURE = -193;

// Template records and envelopes. Two readers report a record field out of
// range; each keeps its own code.
constexpr FqStatus FQ_ERR_RECORD_FIELD = -232;
constexpr FqStatus FQ_ERR_BUFFER_SMALL = -237;  // an output buffer is too small for a template
constexpr FqStatus FQ_ERR_RECORD = -241;
constexpr FqStatus FQ_ERR_CRC = -242;           // a check value does not match, or the record is bad
constexpr FqStatus FQ_ERR_VERSION = -243;       // an envelope version is not accepted

// Sensor, session and flow.
constexpr FqStatus FQ_ERR_NO_DECISION = -476;   // the finger detector replied without a decision
constexpr FqStatus FQ_ERR_SHORT_FRAME = -479;   // a captured frame is too short
constexpr FqStatus FQ_ERR_CANCELLED = -481;
constexpr FqStatus FQ_ERR_ENROLL_FAILED = -493;
constexpr FqStatus FQ_ERR_NO_PIXELS = -496;     // an image record that owns its pixels has none
constexpr FqStatus FQ_ERR_EVENT = -501;         // raising a status event failed (how a cancel shows there)
constexpr FqStatus FQ_ERR_READ = -507;          // a sensor read failed, or the detector never replied

inline bool IsSwipeTooSlow(FqStatus s) { return s <= FQ_SWIPE_TOO_SLOW_144 && s >= FQ_SWIPE_TOO_SLOW_192; }
inline bool IsSwipeTooShort(FqStatus s) { return s <= FQ_SWIPE_TOO_SHORT_144 && s >= FQ_SWIPE_TOO_SHORT_192; }

}  // namespace ridgemx
