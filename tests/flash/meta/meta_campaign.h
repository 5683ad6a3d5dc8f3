// The metadata layer's power-cut workloads: files and directories created
// (one directory grown past a chunk of entries) and deleted with the trim of
// their parent, on a small medium. Recovery is the engine open (volume
// state, the repair walk, counter + 1, the mount recorded). After a cut every
// object is as before its step or after it, every path resolves (a gone name
// 0xF005), the tree checker holds, no fragment is left allocated, the
// counter exceeds every object number and a second mount changes no byte.
#pragma once

#include <memory>
#include <string>

#include "campaign.h"

// "meta-create" and "meta-delete"; null for another name.
std::unique_ptr<powercut::Workload> MakeMetaWorkload(const std::string& name);
