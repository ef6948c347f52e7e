// The login dialog a remote session shows when no OnRemoteLogin handler
// answers: the user name and the password (masked).
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

namespace kelpar {

class TKELPARRemoteLoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit TKELPARRemoteLoginDialog(const QString& user_name, QWidget* parent = nullptr);

    QLineEdit* UserNameEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;
};

// OK: true, with both texts taken from the dialog; Cancel: false, and both
// stay as they were.
bool RemoteLoginDialog(std::string& user_name, std::string& password);

}  // namespace kelpar
