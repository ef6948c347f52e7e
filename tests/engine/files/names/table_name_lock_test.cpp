// The hold on a table's name: another process or thread waits while it is
// held, a process killed while holding it frees it at once, the thread that
// holds it may take it again, and two spellings of one name are one name.
#include "engine/files/names/table_name_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

TEST(TableNameLock, HeldAgainstOtherProcessesAndThreadsUntilReleasedOrKilled) {
    TempDir dir;
    const std::string name = dir.path() + "/Books.DAT";
    const std::string other_spelling = dir.path() + "/bOOKS.dat";
    EXPECT_EQ(TTableNameLock::NameByte(name), TTableNameLock::NameByte(other_spelling));

    // A process that holds the name and is killed: the name is free.
    {
        ChildProcess holder([&](Channel& channel) {
            TTableNameLock lock({name});
            channel.Send('h');
            channel.Receive();
            return 0;
        });
        ASSERT_EQ(holder.Receive(), 'h');
        // Held: a thread of this process waits.
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            TTableNameLock lock({other_spelling});
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(taken.load()) << "taken while another process held it";
        holder.Kill();
        waiter.join();
        EXPECT_TRUE(taken.load());
    }

    // Held by a thread: it takes it again; another thread waits for the end.
    std::atomic<int> step{0};
    std::thread second;
    {
        TTableNameLock outer({name});
        TTableNameLock inner({name, other_spelling});
        second = std::thread([&] {
            TTableNameLock lock({name});
            step = 2;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(step.load(), 0);
        step = 1;
    }
    second.join();
    EXPECT_EQ(step.load(), 2);

    // Another process waits too, and goes on once the name is let go.
    const std::string marker = dir.path() + "/taken";
    std::optional<TTableNameLock> held;
    held.emplace(std::vector<std::string>{name});
    ChildProcess other([&](Channel& channel) {
        channel.Send('s');
        TTableNameLock lock({name});
        std::fclose(std::fopen(marker.c_str(), "w"));
        return 0;
    });
    ASSERT_EQ(other.Receive(), 's');
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "taken while this process held it";
    held.reset();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kelpar::testing
