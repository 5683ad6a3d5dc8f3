// The tree checker: what a sound volume's namespace looks like, walked from
// the root. Every valid header is reached exactly once; every entry in use
// names a valid header (kind 0x80, magic 0xA5A5) whose parent number is the
// directory's own; no name appears twice in a directory (case folded); every
// directory with data has a free entry. Returns the problems found, one a
// line; empty for a sound tree.
#pragma once

#include <string>

struct VolumeContext;

std::string CheckTree(VolumeContext* ctx);
