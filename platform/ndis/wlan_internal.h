// Between the WLAN module's miniport state (wlan_model.cpp), its miniport
// entries (wlan_miniport.cpp) and its devices (wlan_devices.cpp).
#pragma once

#include <string>

#include "platform/wlan_module.h"

namespace platform::wlan::internal {

// The miniport's answers (NDIS status values); only while powered and bound.
LONG Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed);
LONG Set(NDIS_OID oid, const void* buffer, ULONG length, ULONG* read, ULONG* needed);

// False when the request is refused (the knob): the power stays as it was.
bool RecordPower(PowerCall call);
void SetDevicePowerState(int state);

// An OID request for `adapter` by NDIS (status; `written` the bytes of a
// query's answer or the bytes a set took).
LONG AdapterRequest(const std::u16string& adapter, bool query, NDIS_OID oid, void* buffer, ULONG length,
                    ULONG* written);
bool AdapterExists(const std::u16string& adapter);
// After the device manager's reset: no device stays.
void ForgetDevices();
void ForgetAdapter();

}  // namespace platform::wlan::internal
