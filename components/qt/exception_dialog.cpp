/*
 * Turns an uncaught exception into message-box text and registers a handler that shows it.
 */
#include "components/qt/exception_dialog.h"

#include <QApplication>
#include <QMessageBox>

#include "components/framework/db_errors.h"
#include "components/qt/engine_text.h"

namespace kelpar {

QString ExceptionText(std::exception_ptr error) {
    try {
        // Rethrowing is how the exception's type is tested; the message from what() is read as
        // engine text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return FromEngineText(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

void InstallMessageBoxExceptionHandler() {
    SetApplicationExceptionHandler([](std::exception_ptr error) {
        QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                              ExceptionText(error), QMessageBox::Ok);
    });
}

}  // namespace kelpar
