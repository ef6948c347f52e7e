// Temporary table names: the first five digits of the calling thread's
// identifier, a decimal counter and ".DAT". A name is taken by creating its
// data file exclusively (empty), never by testing and then creating, so two
// threads or processes never get the same name.
#pragma once

#include <string>

namespace kelpar {

inline constexpr int kMaxTempNameTries = 65535;

// The reserved name (without folder, with ".DAT") inside folder, in the
// memory or disk namespace. KELPAR_OSUNKNOWN after kMaxTempNameTries clashes;
// a folder that cannot hold the file raises its system error.
std::string ReserveTempTableName(const std::string& folder, bool in_memory, int tries = kMaxTempNameTries);
// Takes the one name (a ".DAT" path) the same way; false when a file of the
// name exists.
bool TryReserveTempTableName(const std::string& data_name, bool in_memory);
// The prefix of the calling thread's names.
std::string TempNamePrefix();

}  // namespace kelpar
