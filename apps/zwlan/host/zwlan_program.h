// ZWLAN in the control panel on a board state folder brought up
// (platform::program::BringUp): the WLAN module with
// the stations of a small neighbourhood, the applet loaded and opened.
#pragma once

#include <string>

// What the board's WLAN module sees: three stations, one of them joined, its
// counters and EEPROM sections (after platform::wlan::Install).
void SetUpWlanNeighbourhood();

// 0 once the sheet has closed; 1 when the board state or the applet fails.
int RunZwlanProgram(const std::string& boardState);
