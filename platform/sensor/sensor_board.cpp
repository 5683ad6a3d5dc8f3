// The swipe sensor on the simulated board: driver key, chip model and the
// loop that drives virtual time while the platform's threads idle.
#include "platform/sensor_board.h"

#include "platform/clock.h"

namespace platform::sensor {

namespace {

// Runs driver calls against the chip model in virtual time. PlatformCall puts a call on its own
// thread, while DriveChip, on the caller's thread, advances the model until the call is done or a
// limit is reached. SensorBoard owns the model and joins the two in Call, which Activate and
// Deactivate use. WriteDriverKey fills the registry key that Activate names, so it belongs before
// it.
void SetDword(HKEY key, const char16_t* name, DWORD v) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

void SetString(HKEY key, const char16_t* name, const char16_t* s) {
    // Counts bytes, not characters: u"FGS" gives 6, and the terminator makes the stored size 8.
    DWORD bytes = 0;
    while (s[bytes / 2] != 0) bytes += 2;
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s), bytes + 2);
}

}  // namespace

PlatformCall::PlatformCall(std::function<DWORD()> f) : f_(std::move(f)) {
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

// Waits without advancing the model, so a call that depends on a virtual time-out must be driven
// to its end first, as Call does.
PlatformCall::~PlatformCall() {
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

bool PlatformCall::Done() const {
    DWORD code = 0;
    // A thread that could not be created counts as done, so waiting loops end. Run returns 0 and
    // keeps the call's own value in result, so no return value can be mistaken for STILL_ACTIVE.
    return thread_ == nullptr || (GetExitCodeThread(thread_, &code) && code != STILL_ACTIVE);
}

DWORD PlatformCall::Run(LPVOID self) {
    auto* c = static_cast<PlatformCall*>(self);
    c->result = c->f_();
    // The last error belongs to the thread, so it is fetched here, straight after the call.
    c->error = GetLastError();
    c->endUs = clock::NowMicroseconds();
    return 0;
}

SensorBoard::SensorBoard(const ChipModelConfig& chip) {
    clock::UseVirtualTime();
    ReplaceModel(chip);
}

SensorBoard::~SensorBoard() = default;

void SensorBoard::ReplaceModel(const ChipModelConfig& chip) {
    // Destroys the old model before the new one is built; the assignment alone would have both
    // alive at once.
    model_.reset();
    model_ = std::make_unique<SensorChipModel>(chip);
    FingerScenario none;
    // Puts contact far off, so no finger lands until another scenario is set.
    none.contactAt = 1000000000;
    model_->SetScenario(none);
}

void SensorBoard::WriteDriverKey(const SensorBoardKey& k) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSensorDriverKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    SetString(key, u"Dll", u"FGSSPIDMA.dll");
    SetString(key, u"Prefix", u"FGS");
    SetDword(key, u"Index", 1);
    SetDword(key, u"NaviEnableDelayMS", k.navigationDelayMs);
    SetDword(key, u"PausePowerOn", k.pausePowerOn);
    SetDword(key, u"PausePowerOff", k.pausePowerOff);
    SetDword(key, u"PowerGpio", 13);
    SetDword(key, u"InterfaceType", 0);
    SetDword(key, u"MemBase", 0x41000000);
    SetDword(key, u"MemLen", 0x40);
    RegCloseKey(key);
}

DriveResult DriveChip(SensorChipModel& model, const std::function<bool()>& done, uint64_t limitUs) {
    const uint64_t until = clock::NowMicroseconds() + limitUs;
    for (;;) {
        if (!clock::Settle()) return DriveResult::NeverSettled;
        // Tested before the limit, so work that finishes exactly at the limit is still Done.
        if (done()) return DriveResult::Done;
        const uint64_t now = clock::NowMicroseconds();
        if (now >= until) return DriveResult::TimedOut;
        // Small steps while the chip has bytes to send; else straight to the
        // next time-out of a waiting thread.
        uint64_t step = 250;
        // With the chip idle at 1000 and the next deadline at 51000, the step is 50000 instead of
        // 250.
        const uint64_t next = clock::NextDeadline();
        if (model.PendingBytes() == 0 && !model.Streaming() && next != UINT64_MAX && next > now + step)
            step = next - now;
        // The last step is cut short so that the clock is not asked to pass the limit.
        if (now + step > until) step = until - now;
        model.Advance(step);
    }
}

DriveResult SensorBoard::Drive(const std::function<bool()>& done, uint64_t limitUs) {
    return DriveChip(*model_, done, limitUs);
}

DWORD SensorBoard::Call(std::function<DWORD()> f, DWORD* error, uint64_t limitUs, DriveResult* how) {
    PlatformCall c(std::move(f));
    DriveResult r = Drive([&] { return c.Done(); }, limitUs);
    if (how != nullptr) *how = r;
    // A call still inside after the limit: it is waited for (the caller
    // reports it), with the clock moving so that its time-outs can end it.
    while (!c.Done()) model_->Advance(1000);
    if (error != nullptr) *error = c.error;
    return c.result;
}

void SensorBoard::Run(uint64_t us) {
    const uint64_t until = clock::NowMicroseconds() + us;
    // The condition and the limit fall due together, and the condition is tested first.
    Drive([&] { return clock::NowMicroseconds() >= until; }, us);
}

HANDLE SensorBoard::Activate() {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Call([] {
        return DWORD(reinterpret_cast<uintptr_t>(ActivateDeviceEx(kSensorDriverKey, nullptr, 0, nullptr)));
    })));
}

bool SensorBoard::Deactivate(HANDLE device) {
    return Call([device] { return DWORD(DeactivateDevice(device)); }) != 0;
}

}  // namespace platform::sensor
