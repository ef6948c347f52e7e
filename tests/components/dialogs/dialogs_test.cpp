/*
 * These tests drive a session's password dialog and remote-login dialog through Qt, both built
 * directly and opened modally by PasswordDialog and the session's static callbacks. A fixture
 * gives each test a fresh named session. Its teardown resets the default session and both dialog
 * hooks, so a hook installed by InstallSessionDialogs does not outlive its test. A modal call
 * blocks until its dialog closes, so WhenShown queues the test's clicks before that call. Once the
 * dialog is up, the queued step finds it and clicks its buttons, and the blocked call returns the
 * dialog's result. Save writes a screenshot of a shown dialog under KELPAR_SCREENSHOT_DIR.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "components/dialogs/password_dialog.h"
#include "components/dialogs/remote_login_dialog.h"
#include "components/dialogs/session_dialogs.h"
#include "components/session/kelpar_session.h"
#include "engine/core/session/data_session.h"

namespace kelpar {
namespace {

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // The session is created with no owner, so TearDown has to delete it itself.
        session_ = TComponent::Create<TKELPARSession>(nullptr);
        session_->SetSessionName("Dialogs");
    }
    // Besides freeing the session, this deactivates the default session and clears both hooks, so
    // no test inherits another's active session or installed dialogs.
    void TearDown() override {
        delete session_;
        DefaultSession()->SetActive(false);
        SetPasswordDialogHook(nullptr);
        SetRemoteLoginDialogHook(nullptr);
    }
    // Runs `step` on the modal dialog once it is shown.
    template <class Dialog, class Step>
    static void WhenShown(Step step) {
        // A zero-delay timer fires only once the event loop runs, which is inside the modal loop
        // of the call made after WhenShown. That is why every test calls WhenShown before the
        // blocking call, never after it.
        QTimer::singleShot(0, [step] {
            auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            step(*dialog);
        });
    }
    static void Save(QWidget& widget, const QString& name) {
        // mkpath creates any missing parent folders and also succeeds when the folder already
        // exists.
        QDir().mkpath(KELPAR_SCREENSHOT_DIR);
        ASSERT_TRUE(widget.grab().save(QString(KELPAR_SCREENSHOT_DIR) + "/" + name));
    }

    TKELPARSession* session_ = nullptr;
};

TEST_F(Dialogs, PasswordDialogLayoutAndStartingState) {
    TKELPARPasswordDialog dialog(session_);
    EXPECT_EQ(dialog.windowTitle(), "Enter password");
    EXPECT_EQ(dialog.objectName(), "KELPARPasswordDialog");
    // Size and the two geometries below pin the layout in pixels, so a change to the form shows up
    // here as well as in the screenshot.
    EXPECT_EQ(dialog.size(), QSize(273, 132));
    EXPECT_EQ(dialog.GroupBox1->title(), "Password");
    EXPECT_EQ(dialog.Edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.AddButton->text(), "&Add");
    EXPECT_EQ(dialog.RemoveButton->text(), "&Remove");
    EXPECT_EQ(dialog.RemoveAllButton->text(), "Re&move all");
    EXPECT_EQ(dialog.OKButton->text(), "&OK");
    EXPECT_EQ(dialog.CancelButton->text(), "Cancel");
    EXPECT_TRUE(dialog.OKButton->isDefault());
    // With the edit empty, Add, Remove and OK start disabled. Remove all starts enabled, since it
    // does not depend on the text.
    EXPECT_FALSE(dialog.AddButton->isEnabled());
    EXPECT_FALSE(dialog.RemoveButton->isEnabled());
    EXPECT_TRUE(dialog.RemoveAllButton->isEnabled());
    EXPECT_FALSE(dialog.OKButton->isEnabled());
    EXPECT_EQ(dialog.OKButton->geometry(), QRect(109, 98, 75, 25));
    EXPECT_EQ(dialog.RemoveAllButton->geometry(), QRect(160, 46, 81, 25));
    dialog.show();
    dialog.Edit->setText("typed");
    // The echo mode masks each typed character, so the five letters of "typed" show as five
    // asterisks.
    EXPECT_EQ(dialog.Edit->displayText(), "*****");
    Save(dialog, "password_dialog.png");
}

TEST_F(Dialogs, PasswordDialogButtonsFollowTheText) {
    TKELPARPasswordDialog dialog(session_);
    dialog.show();
    dialog.Edit->setText("one");
    EXPECT_TRUE(dialog.AddButton->isEnabled());
    EXPECT_TRUE(dialog.RemoveButton->isEnabled());
    EXPECT_TRUE(dialog.OKButton->isEnabled());
    dialog.Edit->clear();
    EXPECT_FALSE(dialog.OKButton->isEnabled());

    dialog.Edit->setText("one");
    dialog.AddButton->click();  // starts the session and adds the password
    ASSERT_TRUE(session_->Active());
    EXPECT_TRUE(session_->Handle()->HasPassword("one"));
    // Added is set by the Add click. The checks that follow show that after an Add, OK stays
    // enabled even though Add cleared the edit.
    EXPECT_TRUE(dialog.Added);
    EXPECT_EQ(dialog.Edit->text(), "");
    EXPECT_FALSE(dialog.AddButton->isEnabled());
    EXPECT_TRUE(dialog.OKButton->isEnabled());  // enabled after Add with an empty edit

    dialog.Edit->setText("two");
    dialog.AddButton->click();
    dialog.Edit->setText("one");
    // Remove takes out only the password typed in the edit ("one"), leaves "two" in the session
    // and clears the edit.
    dialog.RemoveButton->click();
    EXPECT_FALSE(session_->Handle()->HasPassword("one"));
    EXPECT_TRUE(session_->Handle()->HasPassword("two"));
    EXPECT_EQ(dialog.Edit->text(), "");

    dialog.Edit->setText("kept");
    // Remove all empties the session's password list whatever the edit holds, and it does not
    // clear the edit.
    dialog.RemoveAllButton->click();
    EXPECT_EQ(session_->Handle()->PasswordCount(), 0u);
    EXPECT_EQ(dialog.Edit->text(), "kept");  // Remove all keeps the text
}

TEST_F(Dialogs, OkAddsTheTextAndAnEmptyTextAddsNothing) {
    WhenShown<TKELPARPasswordDialog>([](TKELPARPasswordDialog& dialog) {
        dialog.Edit->setText("secret");
        dialog.AddButton->click();
        // Add has already stored "secret" and cleared the edit, so this OK adds nothing more and
        // the count stays at one.
        dialog.OKButton->click();
    });
    EXPECT_TRUE(PasswordDialog(session_));
    EXPECT_EQ(session_->Handle()->PasswordCount(), 1u);
    WhenShown<TKELPARPasswordDialog>([](TKELPARPasswordDialog& dialog) {
        dialog.Edit->setText("other");
        // With text in the edit and no Add, OK itself adds "other" before closing the dialog.
        dialog.OKButton->click();
    });
    EXPECT_TRUE(PasswordDialog(session_));
    EXPECT_TRUE(session_->Handle()->HasPassword("other"));
}

TEST_F(Dialogs, CancelAfterAddReturnsFalseButThePasswordStays) {
    WhenShown<TKELPARPasswordDialog>([](TKELPARPasswordDialog& dialog) {
        dialog.Edit->setText("stays");
        dialog.AddButton->click();
        // Cancel makes PasswordDialog return false, but it does not undo a password already added
        // by Add.
        dialog.CancelButton->click();
    });
    EXPECT_FALSE(PasswordDialog(session_));
    EXPECT_TRUE(session_->Handle()->HasPassword("stays"));
}

TEST_F(Dialogs, TheSessionShowsThePasswordDialogThroughItsHook) {
    // After InstallSessionDialogs, the session's static password callback shows the password
    // dialog through the hook, and the callback's result is the dialog's result.
    InstallSessionDialogs();
    WhenShown<TKELPARPasswordDialog>([](TKELPARPasswordDialog& dialog) {
        dialog.Edit->setText("hooked");
        dialog.OKButton->click();
    });
    EXPECT_TRUE(TKELPARSession::SessionPasswordCallback(session_));
    EXPECT_TRUE(session_->Handle()->HasPassword("hooked"));
}

TEST_F(Dialogs, RemoteLoginDialogOkReturnsBothTextsCancelKeepsThem) {
    {
        // The dialog is built with "reader" as its starting user name. The later modal runs check
        // that the session callback passes the caller's user name in the same way.
        TKELPARRemoteLoginDialog dialog("reader");
        EXPECT_EQ(dialog.windowTitle(), "Remote Login");
        EXPECT_EQ(dialog.PasswordEdit->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.UserNameEdit->echoMode(), QLineEdit::Normal);
        dialog.show();
        dialog.PasswordEdit->setText("s3cret");
        // "s3cret" has six characters, so six asterisks are shown; the user name edit stays in
        // normal echo mode.
        EXPECT_EQ(dialog.PasswordEdit->displayText(), "******");
        Save(dialog, "remote_login_dialog.png");
    }
    InstallSessionDialogs();
    // The callback takes user and password by reference. OK writes both edits back into them.
    std::string user = "reader", password;
    WhenShown<TKELPARRemoteLoginDialog>([](TKELPARRemoteLoginDialog& dialog) {
        EXPECT_EQ(dialog.UserNameEdit->text(), "reader");
        dialog.UserNameEdit->setText("admin");
        dialog.PasswordEdit->setText("pw");
        dialog.OKButton->click();
    });
    EXPECT_TRUE(TKELPARSession::SessionRemoteLoginCallback(session_, user, password));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "pw");
    WhenShown<TKELPARRemoteLoginDialog>([](TKELPARRemoteLoginDialog& dialog) {
        dialog.PasswordEdit->setText("ignored");
        dialog.CancelButton->click();
    });
    // Cancel returns false and writes nothing back, so the typed "ignored" is lost and user and
    // password keep the values of the previous OK.
    EXPECT_FALSE(TKELPARSession::SessionRemoteLoginCallback(session_, user, password));
    EXPECT_EQ(user, "admin");
    EXPECT_EQ(password, "pw");
}

}  // namespace
}  // namespace kelpar
