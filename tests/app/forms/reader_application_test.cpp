/*
 * Checks how the reader application turns failures into messages. Guarded wraps a callable so that
 * anything it throws becomes a critical box, and the application object stops exceptions thrown by
 * event handlers. The fixture swaps in a message hook that records icon, caption and text in
 * parallel lists, and it restores the old hook afterwards. A last test covers how the command line
 * and whether a display is present decide screenshot mode.
 */
#include "app/forms/reader_application.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoreApplication>
#include <QEvent>

#include "app/forms/program_main.h"
#include "engine/library/base/errors.h"

namespace kelpar::reader {
namespace {

class ReaderApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_hook_ = SetMessageHook([this](QWidget*, QMessageBox::Icon icon, const QString& caption,
                                          const QString& text) {
            icons_.push_back(icon);
            captions_.push_back(caption);
            texts_.push_back(text);
        });
    }
    void TearDown() override { SetMessageHook(old_hook_); }

    std::vector<QMessageBox::Icon> icons_;
    QStringList captions_;
    QStringList texts_;

private:
    TMessageHook old_hook_;
};

TEST_F(ReaderApplicationTest, GuardedSlotsShowEveryKindOfFailure) {
    // Guarded returns a callable taking the wrapped one's arguments. An engine error, a standard
    // exception and a thrown non-exception value each give one critical message.
    Guarded(nullptr, [] { RaiseEngineError(KELPAR_OSENOENT, {}, {}, "/srv/", "/srv/x.dat"); })();
    Guarded(nullptr, [](int) { throw std::runtime_error("plain failure"); })(1);
    Guarded(nullptr, [] { throw 42; })();
    ASSERT_EQ(texts_.size(), 3);
    EXPECT_EQ(texts_[0], "KELPAR Engine Error # 11010 Table '/srv/x.dat' does not exist");
    EXPECT_EQ(texts_[1], "plain failure");
    EXPECT_EQ(texts_[2], "An unknown error occurred.");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(icons_[static_cast<size_t>(i)], QMessageBox::Critical);
        EXPECT_EQ(captions_[i], "Verdanthe");
    }
}

TEST_F(ReaderApplicationTest, HandlerSurvivesAFailingMessageBox) {
    // Even a hook that throws must not let an exception out of Guarded.
    SetMessageHook([](QWidget*, QMessageBox::Icon, const QString&, const QString&) {
        throw std::runtime_error("no message box");
    });
    EXPECT_NO_THROW(Guarded(nullptr, [] { throw std::runtime_error("first"); })());
}

// An event handler that lets an exception out is the application's last
// line of defence: the exception stops there, shown, and the loop goes on.
class TThrowingObject : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw std::runtime_error("thrown by a handler");
        return QObject::event(event);
    }
};

TEST_F(ReaderApplicationTest, ApplicationStopsExceptionsAtTheEventLoop) {
    // The test environment made a TReaderApplication, and that object is what stops the exception
    // here.
    ASSERT_NE(dynamic_cast<TReaderApplication*>(QCoreApplication::instance()), nullptr);
    TThrowingObject object;
    QEvent event(QEvent::User);
    EXPECT_NO_THROW(QCoreApplication::sendEvent(&object, &event));
    ASSERT_EQ(texts_.size(), 1);
    EXPECT_EQ(texts_[0], "thrown by a handler");
}

TEST(ProgramOptionsTest, ScreenshotWithoutDisplayOrWhenAsked) {
    char name[] = "verdanthe";
    char flag[] = "--screenshot";
    char file[] = "/tmp/shot.png";
    char other[] = "-style";
    char* plain[] = {name, nullptr};
    char* asked[] = {name, other, flag, file, nullptr};
    char* missing[] = {name, flag, nullptr};

    // The third argument tells whether a display is present: without one the program runs
    // offscreen and saves to kDefaultScreenshot, and with one it takes a screenshot only when
    // asked.
    TProgramOptions options = ParseProgramOptions(1, plain, true);
    EXPECT_TRUE(options.Screenshot.empty());
    EXPECT_FALSE(options.Offscreen);
    options = ParseProgramOptions(1, plain, false);
    EXPECT_TRUE(options.Offscreen);
    EXPECT_EQ(options.Screenshot, kDefaultScreenshot);
    options = ParseProgramOptions(4, asked, true);
    EXPECT_EQ(options.Screenshot, "/tmp/shot.png");
    EXPECT_FALSE(options.Offscreen);
    // --screenshot with no file after it is an error.
    options = ParseProgramOptions(2, missing, true);
    EXPECT_FALSE(options.Error.empty());
}

}  // namespace
}  // namespace kelpar::reader
