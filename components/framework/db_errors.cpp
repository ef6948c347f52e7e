/*
 * Raises the framework's database errors, filling "%s" placeholders and prefixing a named
 * component's name, and sends uncaught exceptions to one process-wide handler. The handler sits in
 * a function-local static guarded by a lock that is registered with the platform's fork hooks
 * during static initialisation. HandleApplicationException drops EAbort, copies the handler under
 * the lock and calls it outside, falling back to writing the message to standard error.
 */
#include "components/framework/db_errors.h"

#include <cstdio>
#include <mutex>

#include "components/framework/component.h"
#include "platform/fork_guard.h"

namespace kelpar {

namespace {

std::mutex& HandlerLock() {
    static std::mutex lock;
    return lock;
}

[[maybe_unused]] const bool handler_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::ErrorHandler, os::ForkHooksOf<&HandlerLock>());
    return true;
}();

TExceptionHandler& Handler() {
    static TExceptionHandler handler;
    return handler;
}

void DefaultHandler(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}

}  // namespace

void Abort() { throw EAbort(); }

std::string FormatMessage(const char* format, std::initializer_list<std::string> args) {
    std::string out;
    auto arg = args.begin();
    for (const char* p = format; *p; ++p) {
        // A "%s" with no argument left becomes nothing: "a %s b %s" with {"x"} gives "a x b ". A
        // trailing '%' is safe because p[1] is then the terminator.
        if (p[0] == '%' && p[1] == 's') {
            if (arg != args.end()) out += *arg++;
            // Skips the 's' so the loop's own increment moves past the whole pair.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

void DatabaseError(const std::string& message, const TComponent* component) {
    // A null or unnamed component gives the bare message.
    if (component && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
    throw EDatabaseError(message);
}

void DatabaseErrorFmt(const char* format, std::initializer_list<std::string> args, const TComponent* component) {
    DatabaseError(FormatMessage(format, args), component);
}

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler handler) {
    std::lock_guard<std::mutex> guard(HandlerLock());
    TExceptionHandler old = std::move(Handler());
    Handler() = std::move(handler);
    return old;
}

void HandleApplicationException() { HandleApplicationException(std::current_exception()); }

void HandleApplicationException(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (...) {
    }
    TExceptionHandler handler;
    {
        std::lock_guard<std::mutex> guard(HandlerLock());
        // Copied so the handler runs without the lock held, and a handler that installs another
        // handler does not deadlock.
        handler = Handler();
    }
    if (handler) handler(error);
    else DefaultHandler(error);
}

}  // namespace kelpar
