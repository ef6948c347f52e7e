// The application object's services: its title, the one exception handler
// that every slot is routed through (no exception may cross Qt's event
// loop), and the message boxes and modal dialogs, behind replaceable hooks so
// that tests run without anyone to press a button.
#pragma once

#include <functional>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

namespace kelpar::reader {

inline constexpr const char* kApplicationTitle = "Verdanthe";

// Shows a message with one OK button.
using TMessageHook = std::function<void(QWidget* parent, QMessageBox::Icon icon,
                                        const QString& caption, const QString& text)>;
// Shows a dialog modally and returns its result.
using TModalHook = std::function<int(QDialog& dialog)>;

// Install a hook; an empty one restores the real dialogs. Returns the old one.
TMessageHook SetMessageHook(TMessageHook hook);
TModalHook SetModalHook(TModalHook hook);

void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                 const QString& text);
int ExecModal(QDialog& dialog);

// Call inside a catch block: shows the exception's message in an error box
// captioned with the application title. Never throws.
void HandleException(QWidget* parent = nullptr);

// The text the handler shows for an exception.
QString ExceptionMessage(const std::exception_ptr& error);

// A slot that runs f and hands any exception to HandleException.
template <typename F>
auto Guarded(QWidget* parent, F f) {
    return [parent, f = std::move(f)](auto&&... args) {
        try {
            f(std::forward<decltype(args)>(args)...);
        } catch (...) {
            HandleException(parent);
        }
    };
}

// The application object: titled "Verdanthe", the session components'
// password and login dialogs installed, and a last line of defence that
// catches what an event handler of a control let through.
class TReaderApplication : public QApplication {
public:
    TReaderApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace kelpar::reader
