/*
 * Builds the fixed-size password dialog: a masked edit and Add, Remove, Remove all, OK and Cancel
 * buttons, each click passed on to the session's password list. EditChange keeps the buttons in
 * step with the edit's text and with the Added flag that AddButtonClick sets, so OK stays
 * available after a password was added even once the edit is cleared. PasswordDialog shows the
 * dialog modally over the active window and reports whether it closed with OK.
 */
#include "components/dialogs/password_dialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "components/qt/engine_text.h"
#include "components/session/kelpar_session.h"

namespace kelpar {

namespace {

// Auto-default is off so that only the button made default below, OK, answers Enter, rather than
// whichever button has focus.
QPushButton* MakeButton(QWidget* parent, const QString& caption, const QRect& geometry) {
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(geometry);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

TKELPARPasswordDialog::TKELPARPasswordDialog(TKELPARSession* session, QWidget* parent)
    : QDialog(parent), Session(session) {
    setObjectName("KELPARPasswordDialog");
    setWindowTitle("Enter password");
    setFixedSize(273, 132);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    GroupBox1 = new QGroupBox("Password", this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(8, 8, 257, 81);

    Edit = new QLineEdit(GroupBox1);
    Edit->setObjectName("Edit");
    Edit->setGeometry(16, 18, 225, 21);
    Edit->setEchoMode(QLineEdit::Password);
    // Every character shows as "*", whatever the style's own mask is.
    Edit->setStyleSheet("lineedit-password-character: 42;");
    // Each text change reruns EditChange, so typing turns on Add, Remove and OK.
    connect(Edit, &QLineEdit::textChanged, this, [this] { EditChange(); });

    AddButton = MakeButton(GroupBox1, "&Add", QRect(16, 46, 65, 25));
    AddButton->setObjectName("AddButton");
    // Add, Remove and OK start disabled because the edit starts empty and nothing has been added
    // yet.
    AddButton->setEnabled(false);
    connect(AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });

    RemoveButton = MakeButton(GroupBox1, "&Remove", QRect(88, 46, 65, 25));
    RemoveButton->setObjectName("RemoveButton");
    RemoveButton->setEnabled(false);
    connect(RemoveButton, &QPushButton::clicked, this, [this] { RemoveButtonClick(); });

    RemoveAllButton = MakeButton(GroupBox1, "Re&move all", QRect(160, 46, 81, 25));
    RemoveAllButton->setObjectName("RemoveAllButton");
    connect(RemoveAllButton, &QPushButton::clicked, this, [this] { RemoveAllButtonClick(); });

    OKButton = MakeButton(this, "&OK", QRect(109, 98, 75, 25));
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    OKButton->setEnabled(false);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });

    // Escape closes a QDialog with the cancel result, as this button does.
    CancelButton = MakeButton(this, "Cancel", QRect(190, 98, 75, 25));
    CancelButton->setObjectName("CancelButton");
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Typing starts in the edit; the dialog is then centred on the primary screen's available area
    // when there is a primary screen.
    Edit->setFocus();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TKELPARPasswordDialog::EditChange() {
    const bool has_text = !Edit->text().isEmpty();
    AddButton->setEnabled(has_text);
    RemoveButton->setEnabled(has_text);
    // OK also stays on with an empty edit once a password was added, so the added ones can be
    // confirmed: after Add the edit is empty, has_text is false, Added is true, and OK is enabled.
    OKButton->setEnabled(has_text || Added);
}

void TKELPARPasswordDialog::AddButtonClick() {
    Session->AddPassword(ToEngineText(Edit->text()));
    Added = true;
    Edit->clear();
    Edit->setFocus();
    // Recomputes the buttons with Added now set: Add and Remove go off, OK stays on.
    EditChange();
}

void TKELPARPasswordDialog::RemoveButtonClick() {
    Session->RemovePassword(ToEngineText(Edit->text()));
    // Added is not reset by a removal, so OK keeps its enabled state.
    Edit->clear();
    Edit->setFocus();
}

void TKELPARPasswordDialog::RemoveAllButtonClick() {
    // Only the session's list is emptied; the edit's text and the Added flag stay as they are.
    Session->RemoveAllPasswords();
    Edit->setFocus();
}

void TKELPARPasswordDialog::OKButtonClick() {
    // An empty text is passed too; the engine session ignores it.
    Session->AddPassword(ToEngineText(Edit->text()));
    // Ends the modal loop with the Accepted result that PasswordDialog tests.
    accept();
}

bool PasswordDialog(TKELPARSession* session) {
    // The dialog lives on the stack for the length of the modal loop; its parent is the active
    // window, which may be null.
    TKELPARPasswordDialog dialog(session, QApplication::activeWindow());
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace kelpar
