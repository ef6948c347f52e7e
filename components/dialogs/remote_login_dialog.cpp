/*
 * Builds the remote login dialog: two line edits in a form layout above a right-aligned OK and
 * Cancel row, the password edit masked with asterisks and the user name filled in beforehand.
 * RemoteLoginDialog shows it modally and, only when it closes with OK, converts both texts back to
 * engine strings and writes them to the caller's references.
 */
#include "components/dialogs/remote_login_dialog.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "components/qt/engine_text.h"

namespace kelpar {

TKELPARRemoteLoginDialog::TKELPARRemoteLoginDialog(const QString& user_name, QWidget* parent) : QDialog(parent) {
    setObjectName("KELPARRemoteLoginDialog");
    setWindowTitle("Remote Login");

    UserNameEdit = new QLineEdit(user_name, this);
    UserNameEdit->setObjectName("UserNameEdit");
    PasswordEdit = new QLineEdit(this);
    PasswordEdit->setObjectName("PasswordEdit");
    PasswordEdit->setEchoMode(QLineEdit::Password);
    PasswordEdit->setStyleSheet("lineedit-password-character: 42;");

    auto* form = new QFormLayout();
    form->addRow("&User name:", UserNameEdit);
    form->addRow("&Password:", PasswordEdit);

    OKButton = new QPushButton("&OK", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton = new QPushButton("Cancel", this);
    CancelButton->setObjectName("CancelButton");
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout();
    // The stretch pushes OK and Cancel to the right edge of the row.
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    // The user types whichever text is missing first.
    if (user_name.isEmpty()) UserNameEdit->setFocus();
    else PasswordEdit->setFocus();
}

bool RemoteLoginDialog(std::string& user_name, std::string& password) {
    // The caller's current user name fills the edit and decides, through the constructor, where
    // focus starts.
    TKELPARRemoteLoginDialog dialog(FromEngineText(user_name), QApplication::activeWindow());
    if (dialog.exec() != QDialog::Accepted) return false;
    // Both texts are read while the dialog still exists, after exec has returned.
    user_name = ToEngineText(dialog.UserNameEdit->text());
    password = ToEngineText(dialog.PasswordEdit->text());
    // The password edit is emptied once its text is copied out, so the widget holds no password
    // while the dialog is torn down.
    dialog.PasswordEdit->clear();
    return true;
}

}  // namespace kelpar
