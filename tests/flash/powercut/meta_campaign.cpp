// The metadata layer's power-cut workloads: the runner's steps, recovery
// and checks.
#include "meta_campaign.h"
#include "meta_workload.h"

namespace metacampaign {

// The format, then the workload's script.
void MetaCampaign::MakeScript() {
    steps_.push_back(MakeStep(Op::Format, 0));
    const bool quick = Quick();
    const bool deletes = script_ == Script::Delete || script_ == Script::DeleteQuick;
    // True for the move and compaction scripts as well, since it only rules out deletes and
    // creates. Those two must therefore return below before this flag is looked at.
    const bool writes = !deletes && script_ != Script::Create && script_ != Script::CreateQuick;
    const bool deferred = script_ == Script::WriteDeferred || script_ == Script::WriteDeferredQuick;
    if (script_ == Script::Move || script_ == Script::MoveQuick) return MoveScript(quick);
    if (script_ == Script::Compact || script_ == Script::CompactQuick) return CompactScript(quick);
    if (writes) return WriteScript(quick, deferred);
    TreeScript(quick, deletes);
}

// The engine open: the store, then the metadata's mount as the engine runs
// it (the mount left unrecorded for the check's second mount).
FsStatus MetaCampaign::Mount(bool format, bool record) {
    // The old context goes first, while the metadata it points to still exists. ctx->metadata is a
    // plain pointer, so meta_ has to live as long as ctx_ uses it.
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = std::make_unique<MetadataState>();
    VolumeContext* ctx = ctx_.get();
    MetadataState* m = meta_.get();
    ctx->metadata = m;
    m->maxOpenFiles = settings_.MaxOpenFiles;
    m->maxPathLength = settings_.MaxPathLength;
    m->timeStampEnabled = settings_.TimeStampEnabled;
    m->openFilesMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->searchMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
    FsStatus status = CreateNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        CloseEngineMutexes(ctx);
        return status;
    }
    FormatSettings fs{WORD(2u * kCm), 10};
    MediumMountInfo info{};
    info.deferTransfer = TRUE;  // as the volume's mount
    status = OpenObjectStore(ctx, &kMetaTreeHooks, &kMetaTreeHooks, u"Flash Disk",
                             format ? &fs : nullptr, &settings_, &info);
    // Undone in reverse order of making: the name cache first, then the mutexes.
    if (status != STATUS_SUCCESS) {
        DestroyNameCache(ctx);
        CloseEngineMutexes(ctx);
        return status;
    }
    // Set as soon as the store is open, so it is true even when the metadata's mount fails below
    // and the store is still open.
    mounted_ = true;
    ObjectId state = kNoObject;
    return MountMetadata(ctx, &info, record, &state);
}

FsStatus MetaCampaign::Create(size_t object) {
    const Object& o = objects_[object];
    ObjectId parent = meta_->rootId;
    if (o.parent != std::string::npos) {
        FsStatus status = ResolvePath(ctx_.get(), Now(o.parent).c_str(), nullptr, &parent);
        if (status != STATUS_SUCCESS) return status;
    }
    // The part after the last backslash: \a\b gives b.
    std::u16string name = o.path.substr(o.path.rfind(u'\\') + 1);
    ObjectId id = kNoObject;
    DWORD attributes = o.type == OBJECT_TYPE_DIRECTORY ? 0x10 : 0;
    return CreateObjectInDirectory(ctx_.get(), name.c_str(), &id, &parent, attributes, o.type);
}

// As the namespace operation deletes: the header marked, data and value
// record deleted, the entry unlinked and, when the parent's data may
// shrink, a trim walk on the parent.
FsStatus MetaCampaign::Delete(size_t index) {
    // The calls are chained on status, so the first failure ends the work and is what the caller
    // gets.
    VolumeContext* ctx = ctx_.get();
    ObjectId object = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, Now(index).c_str(), &parent, &object);
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status == STATUS_SUCCESS) status = MarkHeaderDeleted(ctx, &object);
    ObjectId record = kNoObject;
    // The value record gives the depth needed to delete the data, so it is found and read before
    // either slot is deleted.
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx, &record, &object);
    WORD bytes = 0;
    BYTE depth = 0;
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx, &bytes, &depth, &record);
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, depth, dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx, &object, 0, dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx, &parent, &object);
    // This status asks for more work rather than telling of a failure, and the walk's own status
    // replaces it.
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    return status;
}

// STATUS_METADATA_CHANGED is the only status that starts a walk. Others, failures included, pass
// through, so callers can hand in the status of a chain that already failed. The header goes in by
// pointer, and Write goes on with the id it finds there afterwards.
FsStatus MetaCampaign::HeaderWalk(FsStatus status, ObjectId* header) {
    if (status != STATUS_METADATA_CHANGED) return status;
    return CompactObjectChain(ctx_.get(), header, nullptr, COMPACT_HEADER_WALK);
}

void MetaCampaign::FreeRecord() {
    if (record_ == nullptr) return;
    // The flag is cleared before the free and the pointer after it, so a second call does nothing.
    record_->pendingFlush = 0;
    FreeOpenFileRecord(record_);
    record_ = nullptr;
}

// As the engine writes a file: the store's write on {header, 5} with the
// metadata callback, called again after a header walk when it reports 5;
// a deferred write opened by the value record and committed by the flush.
FsStatus MetaCampaign::Write(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    ObjectId file = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &parent, &file);
    DWORD size = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectSize(ctx, &size, &file);
    FragmentAddress root = kNoObject;
    if (status == STATUS_SUCCESS) {
        status = ReadSlotEntry(ctx, &root, &file, SLOT_FILE_DATA);
        // A missing data entry is no failure here: the file has no data yet.
        if (status == STATUS_NO_SUCH_ENTRY) status = STATUS_SUCCESS;
    }
    if (status == STATUS_SUCCESS && s.deferred) {
        status = CreateOpenFileRecord(ctx, &record_, &file, &parent, 0, 0, SHARE_READ_WRITE,
                                      OPEN_KIND_HANDLE);
        if (status == STATUS_SUCCESS) {
            record_->data = root;
            // The three sizes start equal. flushedSize is not touched again in this method, while
            // size and treeSize move on once the data is written.
            record_->size = record_->treeSize = record_->flushedSize = size;
            status = PrepareValueRecord(ctx, &file);
        }
        // Set only once the value record is prepared; after an earlier failure the record stays in
        // record_ without the flag.
        if (status == STATUS_SUCCESS) record_->pendingFlush = 1;
    }
    if (status != STATUS_SUCCESS) return status;
    const Bytes data = Pattern(s.length, s.value);
    ObjectRef ref{file, SLOT_FILE_DATA};
    // A deferred write changes the tree root held in the open-file record, and the flush is given
    // that record alone; an immediate write works on a local root.
    FragmentAddress* tree = s.deferred ? &record_->data : &root;
    DWORD done = 0;
    // WriteObject may take fewer bytes than offered, so data, offset and rest are all reckoned
    // from done: after 600 of 1000 bytes at offset 50, the next call writes 400 at 650.
    while (done < s.length) {
        DWORD written = 0;
        status = WriteObject(ctx, &ref, tree, data.data() + done, s.length - done, s.offset + done,
                             size, &written, s.deferred ? &record_->shapeBegun : nullptr,
                             s.deferred ? &record_->rootCommitted : nullptr,
                             s.deferred ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE, 1);
        done += written;
        // The size only grows: 50 bytes written at 80 bring a size of 100 to 130, while 10 bytes
        // at 80 leave it at 100.
        if (s.offset + done > size) size = s.offset + done;
        // An immediate write needs the header walk before its next call, which uses ref.header as
        // the walk leaves it. For a deferred write the same status is simply taken as success on
        // the next line, the commit being left to the flush.
        if (status == STATUS_METADATA_CHANGED && !s.deferred) status = HeaderWalk(status, &ref.header);
        if (status == STATUS_METADATA_CHANGED) status = STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) return status;
        // Success without progress would loop for ever, so it ends as a failure.
        if (written == 0) return STATUS_FAILURE;
    }
    if (!s.deferred) return STATUS_SUCCESS;
    record_->file = ref.header;
    record_->size = record_->treeSize = size;
    record_->written = 1;
    status = FlushOpenFile(record_);
    if (status == STATUS_SUCCESS) FreeRecord();
    return status;
}

// A smaller size set through a handle opened for deferred writes: the flush
// records the size and cuts the data to it.
FsStatus MetaCampaign::Truncate(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    ObjectId file = kNoObject, parent = kNoObject;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &parent, &file);
    DWORD size = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectSize(ctx, &size, &file);
    FragmentAddress root = kNoObject;
    // Unlike in Write, a missing data entry is a failure: there is nothing to cut.
    if (status == STATUS_SUCCESS) status = ReadSlotEntry(ctx, &root, &file, SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = CreateOpenFileRecord(ctx, &record_, &file, &parent, 0, 0, SHARE_READ_WRITE,
                                      OPEN_KIND_HANDLE);
    if (status != STATUS_SUCCESS) return status;
    record_->data = root;
    // The tree is still as long as before while size is already the new one: cutting 5000 bytes to
    // 1200 leaves treeSize at 5000 and size at 1200, which is how the record tells the flush of
    // the cut.
    record_->treeSize = record_->flushedSize = size;
    record_->size = s.length;
    status = PrepareValueRecord(ctx, &file);
    if (status != STATUS_SUCCESS) return status;
    record_->pendingFlush = 1;
    status = FlushOpenFile(record_);
    if (status == STATUS_SUCCESS) FreeRecord();
    return status;
}

FsStatus MetaCampaign::SetAttributes(const Step& s) {
    ObjectId object = kNoObject;
    FsStatus status = ResolvePath(ctx_.get(), Now(s.object).c_str(), nullptr, &object);
    if (status == STATUS_SUCCESS) status = AppendAttributes(ctx_.get(), &object, s.value);
    return HeaderWalk(status, &object);
}

FsStatus MetaCampaign::SetTimes(const Step& s) {
    ObjectId object = kNoObject;
    FsStatus status = ResolvePath(ctx_.get(), Now(s.object).c_str(), nullptr, &object);
    // The 64-bit time is split into its halves; Matches puts them together again as high << 32 |
    // low.
    const FILETIME t{DWORD(TimeOf(s)), DWORD(TimeOf(s) >> 32)};
    ObjectTimes times{t, t};
    if (status == STATUS_SUCCESS) status = WriteObjectTimes(ctx_.get(), &times, &object, TRUE);
    return HeaderWalk(status, &object);
}

// As the namespace operation moves an object, in the order that keeps the
// old entry or the new one valid at every point: a new header (current
// attributes, new name and parent) with the old one's slots, the old entry
// marked moved, the new entry added, the old header discarded, then the old
// entry (found before the discard) deleted, the new header committed, room
// made in the new parent and the old one trimmed.
FsStatus MetaCampaign::Move(const Step& s) {
    VolumeContext* ctx = ctx_.get();
    const ObjectLayout& l = meta_->layout;
    ObjectId object = kNoObject, oldParent = kNoObject, newParent = meta_->rootId;
    FsStatus status = ResolvePath(ctx, Now(s.object).c_str(), &oldParent, &object);
    if (status == STATUS_SUCCESS && s.target != kRoot)
        status = ResolvePath(ctx, Now(s.target).c_str(), nullptr, &newParent);
    BYTE type = 0;
    if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &object);
    if (status != STATUS_SUCCESS) return status;
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    DWORD reserved = 0;
    // Reserved before anything is written. Once this has succeeded no path returns early, so the
    // release at the end runs after failures too.
    status = ReserveFragments(ctx, DWORD(s.name.size()), type, &reserved);
    if (status != STATUS_SUCCESS) return status;
    BYTE created[8];
    DWORD own = 0, parentNumber = 0, attributes = 0;
    status = ReadHeaderBytes(ctx, created, &object, 4, 8);
    if (status == STATUS_SUCCESS) status = ReadHeaderBytes(ctx, &own, &object, HEADER_OFFSET_OWN_NUMBER, 4);
    // parentNumber stays 0 for the root; only another parent has its own number read.
    if (status == STATUS_SUCCESS && !SameFragment(&newParent, &meta_->rootId))
        status = ReadHeaderBytes(ctx, &parentNumber, &newParent, HEADER_OFFSET_OWN_NUMBER, 4);
    if (status == STATUS_SUCCESS) status = ReadAttributes(ctx, &attributes, &object);
    FILETIME creation{};
    std::memcpy(&creation.dwLowDateTime, created, 4);
    std::memcpy(&creation.dwHighDateTime, created + 4, 4);
    ObjectId fresh = kNoObject;
    if (status == STATUS_SUCCESS)
        status = WriteObjectHeader(ctx, s.name.c_str(), &fresh, &creation, own, parentNumber,
                                   attributes, type);
    // The data and value-record slots go along.
    for (BYTE slot : {BYTE(dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA),
                      BYTE(dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD)}) {
        if (status != STATUS_SUCCESS) break;
        ObjectId id = kNoObject;
        status = ReadSlotEntry(ctx, &id, &object, slot);
        // An object may have nothing in this slot, and the new header then goes without the entry
        // too.
        if (status == STATUS_NO_SUCH_ENTRY) {
            status = STATUS_SUCCESS;
            continue;
        }
        if (status == STATUS_SUCCESS) status = WriteSlotEntry(ctx, &fresh, &id, slot, FALSE);
        // STATUS_METADATA_CHANGED is the expected answer here and becomes success, while a plain
        // STATUS_SUCCESS is taken as a failure; other errors stay as they are. AddDirectoryEntry
        // is treated the same way below.
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS
                                                  : status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    }
    ObjectId oldData = kNoObject, newData = kNoObject;
    DWORD oldSize = 0, newSize = 0, index = 0, hash = 0, newHash = 0;
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &oldParent, &oldData, &oldSize);
    if (status == STATUS_SUCCESS)
        status = FindDirectoryEntry(ctx, &object, nullptr, &index, &oldData, oldSize);
    ObjectId named = kNoObject;
    // Also fetches the old entry's hash, which the removal from the name cache needs further down.
    if (status == STATUS_SUCCESS)
        status = ReadDirectoryEntry(ctx, &named, &hash, &oldData, oldSize, index);
    // Has to come before the new entry is added: a cut between the two must find the old entry
    // already marked as moved.
    if (status == STATUS_SUCCESS) status = MarkDirectoryEntryMoved(ctx, &oldData, oldSize, index);
    if (status == STATUS_SUCCESS) status = HashPathComponent(s.name.c_str(), &newHash);
    // The old entry's data may have been the new parent's too.
    if (status == STATUS_SUCCESS) status = ReadDirectoryData(ctx, &newParent, &newData, &newSize);
    if (status == STATUS_SUCCESS) {
        status = AddDirectoryEntry(ctx, &newData, &fresh, newHash, newSize);
        status = status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS
                                                  : status == STATUS_SUCCESS ? STATUS_FAILURE : status;
    }
    // From here on the old entry is reached through index, oldData and oldSize as found above, not
    // by looking for the object again.
    if (status == STATUS_SUCCESS) status = DiscardObjectHeader(ctx, &object);
    if (status == STATUS_SUCCESS) status = RemoveNameCacheIndex(ctx, hash, index);
    if (status == STATUS_SUCCESS) {
        // An entry takes 12 bytes with its flags at byte 6, and a chunk holds whole entries only.
        // With, say, 10 entries in a chunk of 128 bytes, index 23 is entry 3 of chunk 2: 2 * 128 +
        // 3 * 12 + 6 = 298.
        const DWORD at = (index / l.entriesPerChunk) * l.chunk + (index % l.entriesPerChunk) * 12u + 6u;
        WORD flags = 0;
        DWORD length = 2;
        status = ReadObject(ctx, &flags, &oldData, &length, at, oldSize, 0);
        // The AND can only clear bits, the one kind of change that flash takes without an erase.
        flags = WORD(flags & ENTRY_FLAGS_DELETE);
        if (status == STATUS_SUCCESS) status = UpdateObjectBytes(ctx, &flags, &oldData, 2, at, oldSize);
    }
    if (status == STATUS_SUCCESS) status = CommitObjectHeader(ctx, &fresh, HEADER_ORDER_EXTENSION_FIRST);
    if (status == STATUS_SUCCESS) {
        DirectoryDataStep room{DATA_STEP_MAKE_ROOM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx, &newParent, &room, COMPACT_DATA_WALK);
    }
    if (status == STATUS_SUCCESS && !SameFragment(&oldParent, &newParent)) {
        // The walk on the new parent may have rewritten the old one's header.
        const std::u16string from = Now(s.object);
        // Drops the last component: \d\f gives \d, and \f gives an empty string, for which the
        // root is used without a resolve.
        const std::u16string holder = from.substr(0, from.rfind(u'\\'));
        ObjectId parent = meta_->rootId;
        if (!holder.empty()) status = ResolvePath(ctx, holder.c_str(), nullptr, &parent);
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        if (status == STATUS_SUCCESS) status = CompactObjectChain(ctx, &parent, &trim, COMPACT_DATA_WALK);
    }
    // The reservation is given back after success and failure alike, and the move's own failure is
    // reported ahead of one from the release.
    FsStatus released = ReleaseReservation(ctx, reserved);
    return status != STATUS_SUCCESS ? status : released;
}

// Whether the object is as `want` says. With `partFrom`, an immediate write
// cut short: each byte is the new one or the one it replaced.
bool MetaCampaign::Matches(size_t o, const State& want, const State* partFrom, std::string* why,
                           const State* other) {
    VolumeContext* ctx = ctx_.get();
    const Object& obj = objects_[o];
    const std::u16string path = PathOf(o, want);
    ObjectId id = kNoObject;
    FsStatus status = ResolvePath(ctx, path.c_str(), nullptr, &id);
    if (!want.present) {
        if (status == STATUS_SUCCESS) {
            *why = "present, should be gone";
            return false;
        }
        // What a missing object answers depends on its parent. With \d present, \d\f must give
        // STATUS_FILE_NOT_FOUND; with \d gone too, STATUS_PATH_NOT_FOUND will do as well.
        const std::u16string parent = path.substr(0, path.rfind(u'\\'));
        bool parentHere = parent.empty() || ResolvePath(ctx, parent.c_str(), nullptr, &id) == STATUS_SUCCESS;
        if (parentHere ? status != STATUS_FILE_NOT_FOUND
                       : status != STATUS_FILE_NOT_FOUND && status != STATUS_PATH_NOT_FOUND) {
            *why = "gone, but resolves with " + Hex(status);
            return false;
        }
        return true;
    }
    if (status != STATUS_SUCCESS) {
        *why = "does not resolve: " + Hex(status);
        return false;
    }
    // A move leaves one name of the object, never both.
    if (other != nullptr && other->present && PathOf(o, *other) != path) {
        ObjectId twin = kNoObject;
        if (ResolvePath(ctx, PathOf(o, *other).c_str(), nullptr, &twin) == STATUS_SUCCESS) {
            *why = "also at " + Ascii(PathOf(o, *other));
            return false;
        }
    }
    BYTE type = 0;
    DWORD attributes = 0;
    if (ReadObjectType(ctx, &type, &id) != STATUS_SUCCESS || type != obj.type) {
        *why = "type " + Hex(type);
        return false;
    }
    if (ReadAttributes(ctx, &attributes, &id) != STATUS_SUCCESS || attributes != want.attributes) {
        *why = "attributes " + Hex(attributes) + ", not " + Hex(want.attributes);
        return false;
    }
    // A write time of 0 in the model stands for none to compare.
    if (want.writeTime != 0 && TimeStampEnabled(ctx)) {
        ObjectTimes times{};
        if (ReadObjectTimes(ctx, &times, &id) != STATUS_SUCCESS ||
            ((uint64_t(times.writeTime.dwHighDateTime) << 32) | times.writeTime.dwLowDateTime) !=
                want.writeTime) {
            *why = "write time not the one set";
            return false;
        }
    }
    if (obj.type != OBJECT_TYPE_FILE) return true;
    DWORD size = 0;
    if (ReadObjectSize(ctx, &size, &id) != STATUS_SUCCESS) {
        *why = "size unreadable";
        return false;
    }
    // Without partFrom both bounds are the wanted size. With it, a write that grows a file from
    // 100 to 300 bytes may have stopped at any size from 100 to 300.
    const DWORD low = partFrom != nullptr ? DWORD(partFrom->bytes.size()) : DWORD(want.bytes.size());
    if (size < low || size > want.bytes.size()) {
        *why = "size " + std::to_string(size) + ", not " + std::to_string(want.bytes.size());
        return false;
    }
    Bytes got(size, 0xEE);
    if (size != 0) {
        ObjectId data = kNoObject;
        DWORD length = size;
        if (ReadSlotEntry(ctx, &data, &id, SLOT_FILE_DATA) != STATUS_SUCCESS ||
            ReadObject(ctx, got.data(), &data, &length, 0, size, 1) != STATUS_SUCCESS ||
            length != size) {
            *why = "bytes unreadable";
            return false;
        }
    }
    // The size test above keeps i within want.bytes. The old byte is accepted only within the old
    // size; beyond it the new byte is required.
    for (DWORD i = 0; i < size; i++) {
        if (got[i] == want.bytes[i]) continue;
        if (partFrom != nullptr && i < partFrom->bytes.size() && got[i] == partFrom->bytes[i]) continue;
        *why = "byte " + std::to_string(i) + " is " + Hex(got[i]);
        return false;
    }
    return true;
}

// Every path of the script, present or gone: the scan walk answers as the
// resolution does.
void MetaCampaign::CheckPaths(std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    std::set<std::u16string> paths;
    for (const Object& obj : objects_) paths.insert(obj.path);
    for (const std::vector<State>& states : states_)
        for (const State& st : states)
            if (!st.path.empty()) paths.insert(st.path);
    for (const std::u16string& path : paths) {
        ObjectId resolved = kNoObject, scanned = kNoObject;
        // Failures count as answers too: both ways must fail with the same status, or succeed with
        // the same fragment.
        FsStatus r = ResolvePath(ctx, path.c_str(), nullptr, &resolved);
        FsStatus s = ScanPath(ctx, &scanned, path.c_str(), &meta_->rootId, SCAN_PATH_OBJECT);
        if (r != s || (r == STATUS_SUCCESS && !SameFragment(&resolved, &scanned)))
            problems->push_back(Ascii(path) + ": the scan gives " + Hex(s) + ", the resolution " +
                                Hex(r));
    }
}

void MetaCampaign::CheckOnce(size_t cutStep, std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    // states_[k] is the model after step k. With 12 steps and a cut in step 5, before is
    // states_[4] and after is states_[5]. A cutStep of 12 means that no step was cut: states_[11]
    // then serves as both, and cut is null.
    const size_t last = std::min(cutStep, steps_.size() - 1);
    const std::vector<State>* before = cutStep > 0 ? &states_[cutStep - 1] : nullptr;
    const std::vector<State>& after = states_[last];
    const Step* cut = cutStep < steps_.size() ? &steps_[cutStep] : nullptr;
    for (size_t o = 0; o < objects_.size(); o++) {
        std::string why, whyBefore;
        const State* was = before != nullptr ? &(*before)[o] : nullptr;
        // The state after the step is tried first, then the one before it. Each try gets the other
        // state as well, so a moved object that resolves at both its paths fails both.
        if (Matches(o, after[o], nullptr, &why, was)) continue;
        if (was != nullptr && Matches(o, *was, nullptr, &whyBefore, &after[o])) continue;
        // An immediate write cut between its calls keeps what they did.
        if (before != nullptr && cut != nullptr && cut->op == Op::Write && !cut->deferred &&
            cut->object == o && Matches(o, after[o], &(*before)[o], &whyBefore))
            continue;
        problems->push_back(Ascii(PathOf(o, after[o])) + ": " + why +
                            (before != nullptr ? " (as before the step: " + whyBefore + ")" : ""));
    }
    CheckPaths(problems);
    std::string tree = CheckTree(ctx);
    if (!tree.empty()) problems->push_back("tree: " + tree);
    DWORD allocated = 0, highest = 0;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    // The address found becomes the start of the next search. After a recovery no fragment may be
    // left in this state, so a single one is a problem.
    while (EnumerateFragments(ctx, &at, &next, 0xFF, kAllocated) == STATUS_SUCCESS) {
        allocated++;
        at = next;
    }
    if (allocated != 0) problems->push_back(std::to_string(allocated) + " fragments left allocated");
    at = FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    while (EnumerateFragments(ctx, &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
        DWORD own = 0, length = 4;
        ReadObject(ctx, &own, &next, &length, HEADER_OFFSET_OWN_NUMBER, kCm, 0);
        if (own > highest) highest = own;
        at = next;
    }
    // The counter has to be strictly above: with 41 as the highest own number it must be at least
    // 42, or a new object could get a number already in use.
    if (meta_->sequence <= highest)
        problems->push_back("counter " + std::to_string(meta_->sequence) + " not above object " +
                            std::to_string(highest));
}

// The words of every bucket of the name cache, in order.
std::vector<std::vector<DWORD>> CacheWords(const MetadataState* m) {
    std::vector<std::vector<DWORD>> words(m->nameCache.bucketCount);
    for (DWORD b = 0; b < m->nameCache.bucketCount; b++) {
        uintptr_t w = m->nameCache.buckets[b];
        // A bucket word is one of three things: 0 when empty, a pointer to a chain of nodes when
        // both low bits are set, otherwise the single entry itself. The two bits are cleared
        // before the pointer is used, so 0x1003 leads to the node at 0x1000.
        if ((w & 3u) == 3u) {
            for (auto* n = reinterpret_cast<const NameCacheNode*>(w & ~uintptr_t(3)); n != nullptr;
                 n = n->next)
                words[b].push_back(n->word);
        } else if (w != 0) {
            words[b].push_back(DWORD(w));
        }
        // Sorted because the order within a chain may depend on the order of insertion, which can
        // differ between a cache that has been worked on and a fresh one.
        std::sort(words[b].begin(), words[b].end());
    }
    return words;
}

// The cache as the work left it answers as one filled afresh.
void MetaCampaign::CheckCache(std::vector<std::string>* problems) {
    VolumeContext* ctx = ctx_.get();
    // Copied before the cache is destroyed. The fresh cache then stays in place, and later work
    // uses it.
    const std::vector<std::vector<DWORD>> kept = CacheWords(meta_.get());
    FsStatus status = DestroyNameCache(ctx);
    if (status == STATUS_SUCCESS) status = CreateNameCache(ctx);
    if (status == STATUS_SUCCESS) status = FillNameCache(ctx);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the cache cannot be filled again: " + Hex(status));
        return;
    }
    const std::vector<std::vector<DWORD>> fresh = CacheWords(meta_.get());
    for (size_t b = 0; b < kept.size() && b < fresh.size(); b++)
        if (kept[b] != fresh[b]) {
            problems->push_back("cache bucket " + std::to_string(b) + " differs from a fresh fill");
            return;
        }
}

// More work on the recovered medium: a new file written over two chunks
// and deleted again, the first file of the script grown; the checks again.
void MetaCampaign::GoOn(std::vector<std::string>* problems) {
    const size_t o = objects_.size();
    running_ = steps_.size();
    objects_.push_back(Object{u"\\more", std::string::npos, OBJECT_TYPE_FILE});
    // The states are indexed like objects_, so each gets an entry for the new object. Both are
    // shortened again at the end, which leaves the script's model as it was.
    for (auto& states : states_) states.push_back(State{});
    Step write = MakeStep(Op::Write, o);
    write.length = 2u * 2u * kCm + 10;
    write.value = 7777;
    FsStatus status = Create(o);
    if (status == STATUS_SUCCESS) status = Write(write);
    State made;
    made.present = true;
    made.bytes = Pattern(write.length, write.value);
    std::string why;
    if (status != STATUS_SUCCESS) problems->push_back("more work: a new file fails: " + Hex(status));
    else if (!Matches(o, made, nullptr, &why)) problems->push_back("more work: \\more: " + why);
    CheckPaths(problems);
    std::string tree = CheckTree(ctx_.get());
    if (!tree.empty()) problems->push_back("more work: tree: " + tree);
    // Runs while the new file still exists, so the name that Create added is compared too; the
    // delete below then works on the refilled cache.
    CheckCache(problems);
    status = Delete(o);
    if (status != STATUS_SUCCESS) problems->push_back("more work: the delete fails: " + Hex(status));
    else if (!Matches(o, State{}, nullptr, &why)) problems->push_back("more work: \\more: " + why);
    objects_.pop_back();
    for (auto& states : states_) states.pop_back();
}

void MetaCampaign::Check(size_t cutStep, std::vector<std::string>* problems) {
    CheckOnce(cutStep, problems);
    // A second mount (its own record left out) finds nothing to mend.
    flash::Snapshot first, second;
    // Closed before the first snapshot, so that what the close writes is not taken for a change by
    // the mount.
    Close();
    flash::TakeSnapshot(&first);
    // The second false leaves the mount unrecorded; a record would itself change the flash and be
    // reported below.
    uint32_t status = Mount(false, false);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the second mount fails: " + Hex(status));
        return;
    }
    flash::TakeSnapshot(&second);
    for (size_t r = 0; r < first.regions.size() && r < second.regions.size(); r++) {
        const std::vector<uint8_t>& a = first.regions[r].bytes;
        const std::vector<uint8_t>& b = second.regions[r].bytes;
        const size_t n = std::min(a.size(), b.size());
        if (std::memcmp(a.data(), b.data(), n) == 0) continue;
        // memcmp has found a difference within the first n bytes, so k is below n. Only the first
        // differing byte of a region is reported.
        const size_t k = size_t(std::mismatch(a.begin(), a.begin() + long(n), b.begin()).first - a.begin());
        problems->push_back("the second mount changes byte " + Hex(uint32_t(k)) + " from " +
                            Hex(a[k]) + " to " + Hex(b[k]));
    }
    CheckOnce(cutStep, problems);
    GoOn(problems);
    // GoOn has deleted its own file again, so the script's model must hold as before.
    CheckOnce(cutStep, problems);
}

}  // namespace metacampaign

std::unique_ptr<powercut::Workload> MakeMetaWorkload(const std::string& name) {
    for (const auto& k : metacampaign::kScripts)
        if (name == k.name) return std::make_unique<metacampaign::MetaCampaign>(k.script);
    return nullptr;
}
