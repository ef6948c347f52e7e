/*
 * Parses the command line, switches to the offscreen platform when no display is found, and runs
 * the main window. In screenshot mode, messages go to stderr, the password and login dialog hooks
 * are cleared, and the window is grabbed once the event loop starts. The program then exits with 0
 * or 1, depending on whether the picture was saved.
 */
#include "app/forms/program_main.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QPixmap>
#include <QTimer>

#include "app/forms/book_source.h"
#include "app/forms/form_main.h"
#include "app/forms/reader_application.h"
#include "components/session/kelpar_session.h"

namespace kelpar::reader {
namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

// Any of the three variables, set and non-empty, counts as a display. A set QT_QPA_PLATFORM counts
// because it already chooses a platform.
bool HasDisplay() {
    return EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY") ||
           EnvironmentSet("QT_QPA_PLATFORM");
}

TProgramOptions ParseProgramOptions(int argc, char** argv, bool has_display) {
    TProgramOptions options;
    for (int i = 1; i < argc; ++i) {
        // Example: "--screenshot out.png -style fusion" stores out.png and skips it.
        // "--screenshot" as the last argument sets Error instead.
        const std::string_view arg = argv[i];
        if (arg == "--screenshot") {
            if (i + 1 >= argc) {
                options.Error = "--screenshot needs a file name";
                return options;
            }
            options.Screenshot = argv[++i];
        }
        // Anything else is Qt's (-platform, -style, ...) or ignored.
    }
    // Without a display a screenshot is always taken, to kDefaultScreenshot unless one was given,
    // so the offscreen run ends on its own.
    if (!has_display) {
        options.Offscreen = true;
        if (options.Screenshot.empty()) options.Screenshot = kDefaultScreenshot;
    }
    return options;
}

int ProgramMain(int argc, char** argv, const std::function<TBookSource*()>& make_table) {
    const TProgramOptions options = ParseProgramOptions(argc, argv, HasDisplay());
    if (!options.Error.empty()) {
        std::fprintf(stderr, "verdanthe: %s\n", options.Error.c_str());
        // Exit code 2 marks a bad command line, apart from the screenshot results 0 and 1.
        return 2;
    }
    if (options.Offscreen) {
        std::fprintf(stderr,
                     "verdanthe: no display found; running offscreen and saving a picture "
                     "of the window to %s\n",
                     options.Screenshot.c_str());
        // Set before TReaderApplication is constructed, because the platform is chosen when the
        // application starts.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    TReaderApplication application(argc, argv);
    if (!options.Screenshot.empty()) {
        // With nobody to close a message box, messages are printed with their caption instead.
        SetMessageHook([](QWidget*, QMessageBox::Icon, const QString& caption,
                          const QString& text) {
            std::fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(),
                         text.toUtf8().constData());
        });
        // Nobody could answer a password dialog either: an encrypted table
        // fails with the engine's error, shown as above.
        SetPasswordDialogHook(nullptr);
        SetRemoteLoginDialogHook(nullptr);
    }

    TFormMain form(make_table());
    form.show();
    if (!options.Screenshot.empty()) {
        // The zero-delay timer fires once the event loop runs, after show() has been processed.
        // form and options outlive exec(), so capturing them by reference holds.
        QTimer::singleShot(0, &form, [&form, &options] {
            const QString file = QString::fromStdString(options.Screenshot);
            const bool saved = form.grab().save(file);
            std::fprintf(stderr, saved ? "verdanthe: saved %s\n" : "verdanthe: cannot write %s\n",
                         options.Screenshot.c_str());
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return application.exec();
}

}  // namespace kelpar::reader
