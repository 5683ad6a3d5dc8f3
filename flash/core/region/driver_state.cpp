// The driver-wide record and the power-fail simulation's counting.
#include "driver_state.h"

static DriverState g_driverState;

DriverState* GetDriverState() {
    return &g_driverState;
}

void DriverStateReset() {
    g_driverState.flashControl = nullptr;
    PowerFailSimulationClear(&g_driverState.powerFail);
}

void PowerFailSimulationClear(PowerFailSimulation* sim) {
    sim->enabled.store(0);
    sim->tripped.store(0);
    sim->limit.store(0);
    sim->counter.store(0);
    sim->failureStatus.store(0);
    for (auto& flag : sim->regionFlags) flag.store(0);
}

void PowerFailSimulationStart(PowerFailSimulation* sim, DWORD limit) {
    PowerFailSimulationClear(sim);
    sim->limit.store(limit);
    sim->failureStatus.store(STATUS_POWER_FAIL_SIMULATED);
    sim->enabled.store(1);
}

void PowerFailSimulationFlagRegion(PowerFailSimulation* sim, DWORD regionHandle) {
    if (regionHandle < POWER_FAIL_REGION_FLAGS) sim->regionFlags[regionHandle].store(1);
}

FsStatus PowerFailSimulationCount(PowerFailSimulation* sim, DWORD regionHandle, BOOL isErase,
                                  DWORD logicalLength) {
    if (sim->enabled.load() != 1) return STATUS_SUCCESS;
    if (regionHandle >= POWER_FAIL_REGION_FLAGS || sim->regionFlags[regionHandle].load() != 1)
        return STATUS_SUCCESS;
    // Short writes are the status steps a power loss would tear; the length
    // is the caller's, not the split span that carries it.
    if (!isErase && logicalLength > 8) return STATUS_SUCCESS;
    DWORD reached = sim->counter.fetch_add(1) + 1;
    if (reached < sim->limit.load() && sim->tripped.load() == 0) return STATUS_SUCCESS;
    sim->tripped.store(1);
    // A refused request must never look like a done one.
    DWORD status = sim->failureStatus.load();
    return status != STATUS_SUCCESS ? status : STATUS_POWER_FAIL_SIMULATED;
}
