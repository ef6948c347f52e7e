#include "app/forms/reader_application.h"

#include <exception>

#include <QDialog>

#include "components/dialogs/session_dialogs.h"

namespace kelpar::reader {
namespace {

TMessageHook& MessageHook() {
    static TMessageHook hook;
    return hook;
}

TModalHook& ModalHook() {
    static TModalHook hook;
    return hook;
}

}  // namespace

TMessageHook SetMessageHook(TMessageHook hook) { return std::exchange(MessageHook(), hook); }
TModalHook SetModalHook(TModalHook hook) { return std::exchange(ModalHook(), hook); }

void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                 const QString& text) {
    if (MessageHook()) {
        MessageHook()(parent, icon, caption, text);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

int ExecModal(QDialog& dialog) {
    if (ModalHook()) return ModalHook()(dialog);
    return dialog.exec();
}

QString ExceptionMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Engine messages carry table and folder names, which on Linux are UTF-8.
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

void HandleException(QWidget* parent) {
    try {
        ShowMessage(parent, QMessageBox::Critical, QString::fromUtf8(kApplicationTitle),
                    ExceptionMessage(std::current_exception()));
    } catch (...) {
        // The handler is the last stop; a failure to show the message is dropped.
    }
}

TReaderApplication::TReaderApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf8(kApplicationTitle));
    // An encrypted book table asks for its password in the session's dialog
    // instead of failing with the engine's rights error.
    InstallSessionDialogs();
}

bool TReaderApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        return false;
    }
}

}  // namespace kelpar::reader
