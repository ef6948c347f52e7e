// The framework's errors: its messages, the routine that raises them as the
// database error, the silent abort, and the application-wide exception hook
// through which an error that nobody catches is shown (a message box in the
// application, a callback in tests).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "platform/database_error.h"

namespace kelpar {

class TComponent;

// Raised to end an operation without a message (an error handler that chose
// daAbort, a handler that gives up). The application hook ignores it.
class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};
[[noreturn]] void Abort();

// Messages of the framework's own checks; "%s" is filled by DatabaseErrorFmt.
namespace messages {
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* SFieldTypeMismatch = "Type mismatch for field '%s'";
inline constexpr const char* SInvalidFieldValue = "'%s' is not a valid value for field '%s'";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SBookmarkNotFound = "Bookmark not found";
inline constexpr const char* SCircularDataLink = "Circular data links are not allowed";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* SInvalidParamValue = "'%s' is not a valid value for parameter '%s'";
inline constexpr const char* SNotABlobField = "Field '%s' is not a BLOB field";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
}  // namespace messages

// Replaces each "%s" of `format`, in order, with the arguments.
std::string FormatMessage(const char* format, std::initializer_list<std::string> args);

// Raises EDatabaseError with `message`, prefixed with "Name: " when a named
// component is given (so the user sees which dataset or field failed).
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(const char* format, std::initializer_list<std::string> args,
                                   const TComponent* component = nullptr);

// The application's exception handler: called with an exception nobody may
// let through (an event handler's error inside a filter scan, a destructor).
using TExceptionHandler = std::function<void(std::exception_ptr)>;
// Installs a handler; returns the previous one. An empty handler restores
// the default, which writes the message to standard error.
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler);
// Passes the exception being handled to the handler (call inside a catch
// block). EAbort is dropped silently.
void HandleApplicationException();
// Passes a given exception to the handler.
void HandleApplicationException(std::exception_ptr error);

}  // namespace kelpar
