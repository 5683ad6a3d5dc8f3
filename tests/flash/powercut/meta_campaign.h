// The metadata layer's power-cut workloads, driven as the engine drives the
// layer: creates (one directory grown past a chunk) and deletes with the trim
// of their parent; immediate and deferred writes on {header, 5} with the
// metadata callback, sizes cut by the flush, attribute and time changes up to
// header rewrites; moves in the namespace operation's order; a directory
// compacted and its children's headers rewritten until its copies run out.
// Recovery is the engine open (volume state, the repair walk, counter + 1,
// the mount recorded). After a cut every object is as before its step or
// after it (sizes and bytes; an immediate write may keep what its first calls
// wrote), every path resolves (a gone name 0xF005) and the scan walk agrees,
// the tree checker holds, no fragment is left allocated, the counter exceeds
// every object number and a second mount changes no byte; then more work on
// the medium, after which the cache answers as a fresh fill and the same
// checks hold.
#pragma once

#include <memory>
#include <string>

#include "campaign.h"

// "meta-create", "meta-delete", "meta-write-immediate", "meta-write-deferred",
// "meta-move", "meta-compact" and their "-quick" short forms; null for
// another name.
std::unique_ptr<powercut::Workload> MakeMetaWorkload(const std::string& name);
