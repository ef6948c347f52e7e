// The application's exception handler for a Qt program: an error that
// nobody caught is shown in a message box captioned with the application's
// name (EAbort stays silent, as everywhere).
#pragma once

#include <QString>
#include <exception>

namespace kelpar {

// The text shown for an exception: its message, or a fixed text for an
// exception that is not a std::exception.
QString ExceptionText(std::exception_ptr error);

// Installs the message-box handler through SetApplicationExceptionHandler.
void InstallMessageBoxExceptionHandler();

}  // namespace kelpar
