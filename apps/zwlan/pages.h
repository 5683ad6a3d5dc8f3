// The applet's classes: the application, the applet, its sheet and pages.
#pragma once

#include <commctrl.h>
#include <windows.h>

#include "wlan_access.h"

// Switches the module on or off: the module's power device, the power
// manager and NDIS's binding. Nonzero when the binding followed.
BOOL SetWlanPower(BOOL on);

// The library's image is fresh at each load: the PCTI page's first-start
// lines come again.
void ForgetPctiPageMade();

class cPage {
public:
    virtual ~cPage() = default;
    virtual INT_PTR OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // Fills `info` for a page of template `dialog`.
    void Describe(PROPSHEETPAGEW* info, int dialog);

private:
    static INT_PTR Proc(HWND page, UINT message, WPARAM wParam, LPARAM lParam);
};

class cAdvancedPage : public cPage {
public:
    INT_PTR OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Start();
    void Tick();
    void UpdateCustomBar(int counter, LONG value, LONG previous, HTREEITEM item);
    void ApplyRange(LONGLONG low, LONGLONG high);

    HWND page_ = nullptr;
    int polls_ = 0;
    bool delta_ = false;
    LONGLONG min_ = 0, max_ = 100;          // the custom bar's range
    LONGLONG shownMin_ = 0, shownMax_ = 100;  // as the bar has it
    HTREEITEM captionItem_ = nullptr;
    bool ticking_ = false;
};

// One station of the status page: its latest BSSID item and its branch.
struct StationEntry {
    BYTE item[120];
    HTREEITEM head;
    HTREEITEM lines[8];
    bool seen;
};

class cStatusPage : public cPage {
public:
    cStatusPage();
    ~cStatusPage() override;
    INT_PTR OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static constexpr int kMostStations = 50;
    bool QueryList(DWORD* listBytes);
    void QueryAssociation();
    void Refresh();
    void AddStation(const BYTE* item);
    void UpdateStation(int index, const BYTE* item);
    bool Associated(const BYTE* item) const;
    int Find(const BYTE* item) const;
    void ShowDetails(int index, bool withName);
    void OnSelection(const NMTREEVIEWW* notice);

    HWND page_ = nullptr;
    BYTE* list_ = nullptr;  // the 2048-byte list buffer
    StationEntry stations_[kMostStations];
    int count_ = 0;
    int selected_ = -1;
    bool associated_ = false;
    BYTE bssid_[6] = {};
    BYTE ssid_[36] = {};  // length and 32 bytes
};

class cPCTI : public cPage {
public:
    INT_PTR OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool Checks();
    void EmptyTree();
    void LoadFirmware();
    void LoadDriver();
    void Transmit(DWORD antenna, int tries, bool mainAntenna);
    void Stop();
    void StoreConfiguration();
    void ReadConfiguration();
    bool ReadSection(WORD section, DWORD size, BYTE* out);

    HWND page_ = nullptr;
};

class cMainPropertySheet {
public:
    INT_PTR DoModal();

private:
    cStatusPage status_;
    cAdvancedPage advanced_;
    cPCTI pcti_;
};

class cWlanApplet {
public:
    cWlanApplet();
    virtual ~cWlanApplet();
    virtual const WCHAR* Name();
    virtual const WCHAR* Info();
    virtual HICON Icon();
    virtual void Run();

private:
    WlanShared shared_;
    WCHAR name_[32] = {};
    WCHAR info_[64] = {};
};

class cWlanApp {};
