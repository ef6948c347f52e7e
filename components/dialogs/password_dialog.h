// The table password dialog: shown when the engine opens an encrypted table
// whose password the session does not hold and no OnPassword handler
// answers. The user adds or removes passwords of the session's list; OK
// makes the engine try the open again, Cancel ends it.
#pragma once

#include <QDialog>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace kelpar {

class TKELPARSession;

class TKELPARPasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit TKELPARPasswordDialog(TKELPARSession* session, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* Edit = nullptr;
    QPushButton* AddButton = nullptr;
    QPushButton* RemoveButton = nullptr;
    QPushButton* RemoveAllButton = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;
    // A password was added while this dialog was shown.
    bool Added = false;
    TKELPARSession* Session = nullptr;

private:
    void EditChange();
    void AddButtonClick();
    void RemoveButtonClick();
    void RemoveAllButtonClick();
    void OKButtonClick();
};

// Shows the dialog modally for the session; true when closed with OK.
bool PasswordDialog(TKELPARSession* session);

}  // namespace kelpar
