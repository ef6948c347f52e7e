// Sharing rules: what one opener holds against what a second one asks for,
// between two handlers of one process and between two processes.
#include <gtest/gtest.h>

#include <string>

#include "engine/library/base/errorcodes.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::ChildProcess;
using testing::Channel;
using testing::ErrorOf;
using testing::MakeHandler;

// The first handler's state: Nothing builds a handler without opening it, and Created makes the
// file anew and writes the data.
enum class Held { Nothing, Shared, Exclusive, Created };
enum class Request { OpenShared, OpenExclusive, Create, Rename, Delete };

// These are indexed by the enum values, so their order must follow the enums above.
const char* const kHeldNames[] = {"nothing", "shared", "exclusive", "created"};
const char* const kRequestNames[] = {"open shared", "open exclusive", "create", "rename", "delete"};

struct Case {
    Held held;
    Request request;
    uint16_t expected;  // 0: allowed
};

// Only a handler holding nothing lets every request through. A shared holder admits just another
// shared open, and an exclusive or creating holder refuses all five requests with KELPAR_OSEACCES.
const Case kCases[] = {
    {Held::Nothing, Request::OpenShared, 0},
    {Held::Nothing, Request::OpenExclusive, 0},
    {Held::Nothing, Request::Create, 0},
    {Held::Nothing, Request::Rename, 0},
    {Held::Nothing, Request::Delete, 0},
    {Held::Shared, Request::OpenShared, 0},
    {Held::Shared, Request::OpenExclusive, KELPAR_OSEACCES},
    {Held::Shared, Request::Create, KELPAR_OSEACCES},
    {Held::Shared, Request::Rename, KELPAR_OSEACCES},
    {Held::Shared, Request::Delete, KELPAR_OSEACCES},
    {Held::Exclusive, Request::OpenShared, KELPAR_OSEACCES},
    {Held::Exclusive, Request::OpenExclusive, KELPAR_OSEACCES},
    {Held::Exclusive, Request::Create, KELPAR_OSEACCES},
    {Held::Exclusive, Request::Rename, KELPAR_OSEACCES},
    {Held::Exclusive, Request::Delete, KELPAR_OSEACCES},
    {Held::Created, Request::OpenShared, KELPAR_OSEACCES},
    {Held::Created, Request::OpenExclusive, KELPAR_OSEACCES},
    {Held::Created, Request::Create, KELPAR_OSEACCES},
    {Held::Created, Request::Rename, KELPAR_OSEACCES},
    {Held::Created, Request::Delete, KELPAR_OSEACCES},
};

constexpr char kData[] = "table data";

enum class Mode { MemoryOneProcess, DiskOneProcess, DiskTwoProcesses };

// Each case runs in three modes: a memory file within one process, a disk file within one process,
// and a disk file held by a child while the parent asks.
class Sharing : public testing::RegistryFixture, public ::testing::WithParamInterface<Mode> {
protected:
    bool InMemory() const { return GetParam() == Mode::MemoryOneProcess; }
    std::string Table() const { return dir_ / "T.DAT"; }
    std::string Other() const { return dir_ / "U.DAT"; }

    // Takes the held state; the handler keeps it until destroyed.
    std::unique_ptr<TFileHandler> Hold(Held held) {
        // The third argument asks for exclusive use, set only for the Exclusive state.
        auto handler = MakeHandler(Table(), InMemory(), held == Held::Exclusive);
        if (held == Held::Shared || held == Held::Exclusive) handler->Open();
        if (held == Held::Created) {
            handler->CreateFile();
            testing::WriteAll(*handler, kData);
        }
        return handler;
    }

    // Asks, and undoes what an allowed request changed. The engine code, or 0.
    uint16_t Ask(Request request) {
        // Only OpenExclusive asks for exclusive use; create, rename and delete go through a plain
        // handler.
        auto handler = MakeHandler(Table(), InMemory(), request == Request::OpenExclusive);
        const auto error = ErrorOf([&] {
            switch (request) {
                case Request::OpenShared:
                case Request::OpenExclusive: handler->Open(); break;
                case Request::Create: handler->CreateFile(); break;
                case Request::Rename: handler->RenameFile(Other()); break;
                case Request::Delete: handler->DeleteFile(); break;
            }
        });
        // An allowed request is undone so the next case starts from the same file. A rename is
        // reversed, and after a create or a delete the file is written anew with the data.
        if (error.code == 0) {
            handler->Close();
            if (request == Request::Rename) handler->RenameFile(Table());
            if (request == Request::Create || request == Request::Delete) MakeFile(Table(), InMemory(), kData);
        } else {
            // A refusal names the held table, even for a rename whose target is another name.
            EXPECT_EQ(error.table, Table());
        }
        return error.code;
    }
};

TEST_P(Sharing, HeldAgainstRequested) {
    MakeFile(Table(), InMemory(), kData);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(kHeldNames[static_cast<int>(c.held)]) + " held, " +
                     kRequestNames[static_cast<int>(c.request)]);
        uint16_t got;
        // The child takes the state, signals 'h', then blocks until the parent's 'd' arrives, so
        // the hold lasts through Ask. Its handler goes when the lambda returns.
        if (GetParam() == Mode::DiskTwoProcesses) {
            ChildProcess child([&](Channel& channel) {
                auto holder = Hold(c.held);
                channel.Send('h');
                channel.Receive();
                return 0;
            });
            ASSERT_EQ(child.Receive(), 'h');
            got = Ask(c.request);
            child.Send('d');
            EXPECT_EQ(child.Wait(), 0);
        } else {
            // The holder is destroyed at the end of this block, before the checks below read the
            // file.
            auto holder = Hold(c.held);
            got = Ask(c.request);
        }
        EXPECT_EQ(got, c.expected);
        // A refused request leaves the data as it was, under its name.
        EXPECT_EQ(ContentsOf(Table(), InMemory()), kData);
        // Neither a reversed rename nor a refused one may leave the other name behind.
        EXPECT_FALSE(list().FileExists(Other(), InMemory()));
    }
}

// The name generator gives each mode its test-name suffix; the final return is reached only by a
// value outside the enum.
INSTANTIATE_TEST_SUITE_P(Openers, Sharing,
                         ::testing::Values(Mode::MemoryOneProcess, Mode::DiskOneProcess, Mode::DiskTwoProcesses),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Mode::MemoryOneProcess: return "MemoryOneProcess";
                                 case Mode::DiskOneProcess: return "DiskOneProcess";
                                 case Mode::DiskTwoProcesses: return "DiskTwoProcesses";
                             }
                             return "";
                         });

}  // namespace
}  // namespace kelpar
