// Engine errors: the process-wide error context, the one raise routine and
// the engine-error exception with its formatted message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "engine/library/base/errorcodes.h"
#include "platform/database_error.h"

namespace kelpar {

// Slots of the error context, in the order the raise routine takes them.
enum ErrorContextSlot : int {
    kContextServer = 0,
    kContextUser = 1,
    kContextDatabase = 2,
    kContextTable = 3,
    kContextField = 4,
    kContextIndex = 5,
    kContextMessage = 6,
};
inline constexpr int kErrorContextSlots = 7;

// Longest formatted message, without its terminator.
inline constexpr size_t kMaxErrorMessage = 254;

class EKELPAREngineError : public EDatabaseError {
public:
    // Builds the message from the code's text and the current error context.
    explicit EKELPAREngineError(uint16_t code);

    uint16_t ErrorCode = 0;
    std::string ErrorServer;
    std::string ErrorUser;
    std::string ErrorDatabase;
    std::string ErrorTable;
    std::string ErrorField;
    std::string ErrorIndex;
    std::string ErrorText;
};

// Clears the context, stores the code and the seven strings, and raises.
[[noreturn]] void RaiseEngineError(uint16_t code, const std::string& server = {},
                                   const std::string& user = {}, const std::string& database = {},
                                   const std::string& table = {}, const std::string& field = {},
                                   const std::string& index = {}, const std::string& message = {});

// Raises for the code with the context as it stands.
[[noreturn]] void RaiseEngineErrorCode(uint16_t code);
// Inside a catch block: raises the exception being handled again, the
// process's running out of memory (std::bad_alloc, or std::length_error of a
// size beyond any that can be held) as the engine error it is
// (KELPAR_OSENOMEM), with the table it met and what stands (stands: the
// text saying so; empty: nothing of the call stands).
[[noreturn]] void RethrowAsEngineError(const std::string& database = {}, const std::string& table = {},
                                       const char* stands = nullptr);
// The same in the catch block that ends every public call of the engine:
// what a call's own handling left unsaid, nothing of it stands.
[[noreturn]] void LeaveFailedCall();
// Raises KELPAR_OSENOMEM with the text (nullptr: nothing of the call
// stands). Raising takes memory too: the reserve is given back for it, and
// with no memory even then, an engine error made while there was is raised.
[[noreturn]] void RaiseOutOfMemory(const std::string& database = {}, const std::string& table = {},
                                   const char* stands = nullptr);
// Sets a little memory aside (once; again after RaiseOutOfMemory gave it
// back) for raising and for closing when the process has run out of it.
// Every public call sets it aside again on the way in.
void KeepMemoryReserve() noexcept;
// Gives the reserve back, for a close that must go on with no memory left.
void FreeMemoryReserve() noexcept;
// While a call out of memory takes its change back: the thread's
// allocations that the heap cannot serve draw on an undo pool it alone holds
// (undo_memory.h), so another thread out of memory cannot take what the undo
// needs; the reserve is given back too, and no call of any thread takes it
// again until every such undo has ended (inactive when the failure is not
// the process's running out of memory).
class TOutOfMemoryUndo {
public:
    explicit TOutOfMemoryUndo(const std::exception_ptr& failure) noexcept;
    ~TOutOfMemoryUndo();
    TOutOfMemoryUndo(const TOutOfMemoryUndo&) = delete;
    TOutOfMemoryUndo& operator=(const TOutOfMemoryUndo&) = delete;

private:
    bool active_ = false;
};
// Whether the failure is the process's running out of memory, as the
// exception the allocation raised or as the engine error made of it.
bool IsOutOfMemory(const std::exception_ptr& failure) noexcept;
// An out-of-memory engine error with the text, to be raised later.
std::exception_ptr AsOutOfMemoryError(const std::string& database, const std::string& table, const char* stands);
// The text of an out-of-memory error that nothing of stands.
extern const char* const kOutOfMemoryNothingStands;
// The same for a failure kept to be raised later.
std::exception_ptr AsEngineError(std::exception_ptr failure, const std::string& database = {},
                                 const std::string& table = {}, const char* stands = nullptr);
void CheckEngineResult(uint16_t code);

void ClearErrorContext();
void SetErrorContext(uint16_t code, const std::string& server, const std::string& user,
                     const std::string& database, const std::string& table,
                     const std::string& field, const std::string& index,
                     const std::string& message);
// The context string of a slot; empty for a slot outside 0..6.
std::string GetErrorContext(int slot);
uint16_t GetLastErrorCode();
void LockErrorContext();
void UnlockErrorContext();

// The code's message formatted with the context strings, at most 254 characters.
std::string GetErrorMessage(uint16_t code);
// The code's unformatted text ("An unknown error occurred" for codes without one).
const char* ErrorMessageText(uint16_t code);

// KELPAR_... name of a code; empty for a code not in the table.
std::string ErrorCodeName(uint16_t code);
// REQUEST_... name of a remote request code 0..116; empty otherwise.
std::string RequestCodeName(uint32_t code);

}  // namespace kelpar
