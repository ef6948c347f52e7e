// Calls that move, copy, delete, create or replace a table's files hold its
// name for their whole run, so that two of them (in two processes or two
// threads) never work on one name at once: the second waits until the first
// is done, and refuses with 11013 after the engine's longest lock wait.
//
// A name is one byte of the machine's lock file "/tmp/kelpar-table-names.lock"
// (made on first use, open to every user, never removed; a user who cannot
// open it uses one of its own, ".<uid>" added): the FNV-1a hash of the
// table's canonical folder and its base name, without extension and with
// ASCII letters upper-cased (two spellings of one name lock one byte), taken
// modulo 2^40. The lock file lies outside the table's folder so that no file
// is added to it. The byte is held with an open-file-description write lock
// on a descriptor of the holder's own, so the lock of a process that dies
// goes with it, and a process made by fork that ends its copy of a hold
// only closes the descriptor (the hold stays its taker's until the taker
// ends it); two names that share a byte only wait for each other. In
// the process, a table of held bytes lets the thread that holds a name take
// it again (a create that deletes the old table first) and keeps other
// threads waiting on it, as another process waits on the file lock.
//
// Names are taken in one order (by byte), so two calls that each
// need two names (crossing renames) cannot hold one each and wait forever.
// In-memory tables hold only the in-process part, and so does every name
// on a machine where no lock file can be opened in /tmp.
#pragma once

#include <string>
#include <vector>

namespace kelpar {

class TTableNameLock {
public:
    // Holds the names of the given tables (".DAT" paths, relative ones
    // against the working folder); raises 11013 when one is held elsewhere
    // longer than the engine's longest lock wait.
    explicit TTableNameLock(const std::vector<std::string>& data_names, bool in_memory = false);
    ~TTableNameLock();
    TTableNameLock(const TTableNameLock&) = delete;
    TTableNameLock& operator=(const TTableNameLock&) = delete;

    // The byte of a table's name in the lock file.
    static int64_t NameByte(const std::string& data_name);

private:
    struct THeld;
    std::vector<THeld*> held_;
    void ReleaseAll();
};

}  // namespace kelpar
