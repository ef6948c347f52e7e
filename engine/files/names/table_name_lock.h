// Calls that move, copy, delete, create or replace a table's files hold its
// name for their whole run, so that two of them (in two processes or two
// threads) never work on one name at once: the second waits until the first
// is done, and refuses with 11013 after the engine's longest lock wait.
//
// A name is one byte of the machine's lock file "/tmp/kelpar-table-names.lock"
// and of the user's own, ".<uid>" added (both made on first use, never
// removed; the machine's open to every user): the FNV-1a hash of the
// table's canonical folder and its base name, without extension and with
// ASCII letters upper-cased (two spellings of one name lock one byte), taken
// modulo 2^40. The calls of all users meet in the machine's file; those of
// one user meet in the user's file too, also where the machine's cannot be
// used by some of them (another user made it closed to others, or a folder,
// or it failed). The byte is held in each of the two files that can be used;
// where neither can, the call is refused with an engine error naming them,
// before it changes anything: it never runs unserialised. The lock files
// lie outside the table's folder so that no file is added to it.
//
// The byte is held with an open-file-description write lock on a descriptor
// of the holder's own, so the lock of a process that dies goes with it, and
// a process made by fork that ends its copy of a hold only closes the
// descriptor (the hold stays its taker's until the taker ends it); two names
// that share a byte only wait for each other. In the process, a table of
// held bytes lets the thread that holds a name take it again (a create that
// deletes the old table first) and keeps other threads waiting on it, as
// another process waits on the file lock.
//
// Names are taken in one order (by byte, and in each byte the machine's
// file first), so two calls that each need two names (crossing renames)
// cannot hold one each and wait forever.
// In-memory tables hold only the in-process part.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelpar {

class TTableNameLock {
public:
    // Holds the names of the given tables (".DAT" paths, relative ones
    // against the working folder); raises 11013 when one is held elsewhere
    // longer than the engine's longest lock wait, and the error of the lock
    // files when neither can be used.
    explicit TTableNameLock(const std::vector<std::string>& data_names, bool in_memory = false);
    // Holds the names of tables on disk when none is held elsewhere now,
    // without waiting; nil when one is.
    static std::unique_ptr<TTableNameLock> TryHold(const std::vector<std::string>& data_names);
    ~TTableNameLock();
    TTableNameLock(const TTableNameLock&) = delete;
    TTableNameLock& operator=(const TTableNameLock&) = delete;

    // The byte of a table's name in the lock file.
    static int64_t NameByte(const std::string& data_name);

private:
    TTableNameLock(const std::vector<std::string>& data_names, bool in_memory, bool wait);
    struct THeld;
    std::vector<THeld*> held_;
    bool complete_ = true;  // false: a name was held elsewhere (TryHold)
    void ReleaseAll();
};

}  // namespace kelpar
