#include "engine/library/files/file_list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/library/base/errorcodes.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"
#include "platform/fork_guard.h"
#include "platform/system.h"

namespace kelpar {

namespace {

using Guard = std::lock_guard<CriticalSection>;

constexpr int32_t Negated(uint16_t code) { return -static_cast<int32_t>(code); }

bool TooLong(const std::string& name) { return name.size() > kMaxFileNameLength; }

std::atomic<TFileList*> file_list{nullptr};

constexpr int64_t kKeptMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(kKeptSeconds).count();
// The timer looks again at least this often (the services' clock may be a
// test's, which moves without the system's), and this soon when the
// registry was busy.
constexpr int64_t kTimerPollMilliseconds = 250;
constexpr int64_t kTimerBusyMilliseconds = 50;

// Held by a timer thread whenever it is awake, and by every fork while it
// happens: a child never finds a registry lock held by a thread it lacks.
std::mutex& TimerGate() {
    static std::mutex gate;
    return gate;
}

// The registry a fork in progress holds (the engine is never started or
// stopped meanwhile: see library_globals.h).
TFileList* forking_list = nullptr;

void PrepareRegistry() {
    forking_list = FileList();
    if (forking_list != nullptr) forking_list->AroundFork(ForkStep::Prepare);
    // The timer only tries the registry, so it lets the gate go soon.
    TimerGate().lock();
}

void RegistryInParent() {
    TimerGate().unlock();
    if (forking_list != nullptr) forking_list->AroundFork(ForkStep::Parent);
}

void RegistryInChild() {
    os::RemakeInChild(TimerGate());
    if (forking_list != nullptr) forking_list->AroundFork(ForkStep::Child);
}

[[maybe_unused]] const bool registry_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::FileRegistry, {PrepareRegistry, RegistryInParent, RegistryInChild});
    return true;
}();

}  // namespace

// Lets the kept files of one registry go when their time is up, while the
// process makes no registry call.
class TKeptFileTimer {
public:
    explicit TKeptFileTimer(TFileList& list) : list_(list), generation_(os::ForkGeneration()) {
        thread_ = std::thread([this] { Run(); });
        // Returns once the thread runs under the gate: the start of a thread
        // allocates outside it, and a fork at that moment would hand the
        // child an allocator lock that no thread of the child ever frees.
        std::unique_lock<std::mutex> gate(TimerGate());
        wake_.wait(gate, [this] { return started_; });
    }
    TKeptFileTimer(const TKeptFileTimer&) = delete;
    TKeptFileTimer& operator=(const TKeptFileTimer&) = delete;

    // Whether this process started the thread (a forked child has none).
    bool OwnedHere() const { return generation_ == os::ForkGeneration(); }

    void Arm() {
        std::lock_guard<std::mutex> gate(TimerGate());
        armed_ = true;
        wake_.notify_all();
    }

    // Ends the thread; only where OwnedHere.
    void Stop() {
        {
            std::lock_guard<std::mutex> gate(TimerGate());
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // In a forked child: the object stays, untouched, since its thread,
    // condition and state belong to the parent.
    static void Abandon(TKeptFileTimer* timer) {
        static std::vector<TKeptFileTimer*>* abandoned = new std::vector<TKeptFileTimer*>;
        abandoned->push_back(timer);
    }

private:
    void Run() {
        std::unique_lock<std::mutex> gate(TimerGate());
        started_ = true;
        wake_.notify_all();
        while (!stop_) {
            if (!armed_) {
                wake_.wait(gate);
                continue;
            }
            const int64_t next = list_.TrimKeptWhenFree();
            if (next < 0) {
                armed_ = false;
                continue;
            }
            const int64_t wait = next == 0 ? kTimerBusyMilliseconds : std::min(next, kTimerPollMilliseconds);
            wake_.wait_for(gate, std::chrono::milliseconds(wait));
        }
    }

    TFileList& list_;
    const uint32_t generation_;
    bool started_ = false;  // under the gate
    bool armed_ = false;    // under the gate
    bool stop_ = false;   // under the gate
    std::condition_variable wake_;
    std::thread thread_;
};

TFileList::TFileList() = default;

void TFileList::AroundFork(ForkStep step) {
    const auto each_object = [this](const auto& act) {
        for (const auto& file : files_) act(*file);
        for (const auto& file : kept_) act(*file);
    };
    switch (step) {
        case ForkStep::Prepare:
            // The registry first, then its objects. A thread may hold one
            // object while it waits for another, so the objects are only
            // tried, and all given back for a moment when one is busy.
            while (true) {
                lock_.Enter();
                size_t taken = 0;
                bool all = true;
                each_object([&](TAbstractFile& file) {
                    if (all && file.TryLock()) ++taken;
                    else all = false;
                });
                if (all) return;
                size_t given = 0;
                each_object([&](TAbstractFile& file) {
                    if (given++ < taken) file.Unlock();
                });
                lock_.Leave();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        case ForkStep::Parent:
            each_object([](TAbstractFile& file) { file.Unlock(); });
            lock_.Leave();
            return;
        case ForkStep::Child:
            each_object([](TAbstractFile& file) { file.AroundFork(ForkStep::Child); });
            lock_.RemakeInChild();
            return;
    }
}

TFileList::~TFileList() {
    if (timer_ != nullptr) {
        if (timer_->OwnedHere()) {
            timer_->Stop();
            delete timer_;
        } else {
            TKeptFileTimer::Abandon(timer_);
        }
        timer_ = nullptr;
    }
    Guard guard(lock_);
    // A file still open is held by a table that was let go rather than
    // closed (a forked child's inherited one): a cursor may still close it,
    // after a restart too, and must find the object, never another one
    // made since at its address.
    for (std::unique_ptr<TAbstractFile>& file : files_) {
        if (file->OpenCount == 0) continue;
        file->LeaveBehind();
        os::KeepForever(file.release());
    }
    files_.clear();
    kept_.clear();
    kept_since_.clear();
}

std::string TFileList::KeyOf(const std::string& name, bool in_memory) const {
    const std::string trimmed = TrimBlanks(name);
    if (!in_memory) return os::CanonicalName(trimmed);
    std::string key = os::ToSlashes(trimmed);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

TAbstractFile* TFileList::FindByKey(const std::string& key, bool in_memory) const {
    for (const auto& file : files_)
        if (file->IsMemoryFile() == in_memory && file->Key == key) return file.get();
    return nullptr;
}

TAbstractFile* TFileList::FindFile(const std::string& name, bool in_memory) {
    Guard guard(lock_);
    if (TooLong(name)) return nullptr;
    return FindByKey(KeyOf(name, in_memory), in_memory);
}

size_t TFileList::Count() {
    Guard guard(lock_);
    return files_.size();
}

bool TFileList::IsRegistered(const TAbstractFile* file_object, bool in_memory) const {
    return std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
        return file.get() == file_object && file->IsMemoryFile() == in_memory;
    });
}

void TFileList::Remove(const TAbstractFile* file_object) {
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&](const auto& file) { return file.get() == file_object; }),
                 files_.end());
}

TAbstractFile* TFileList::TakeKept(const std::string& key) {
    TrimKept();
    for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i]->Key != key) continue;
        files_.push_back(std::move(kept_[i]));
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_since_.erase(kept_since_.begin() + static_cast<std::ptrdiff_t>(i));
        return files_.back().get();
    }
    return nullptr;
}

std::string TFileList::KeptKeyOf(const std::string& name) {
    for (const auto& file : kept_) {
        if (file->FileName == name && static_cast<const TPhysicalFile&>(*file).OSHandle.IsReachedBy(name)) {
            return file->Key;
        }
    }
    return {};
}

void TFileList::DropKept(const std::string& key) {
    for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i]->Key != key) continue;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_since_.erase(kept_since_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TFileList::TrimKept() {
    if (kept_.empty()) return;
    const uint32_t now = os::TickCount();
    size_t drop = kept_.size() > kKeptFiles ? kept_.size() - kKeptFiles : 0;
    while (drop < kept_since_.size() && static_cast<uint32_t>(now - kept_since_[drop]) >= kKeptMilliseconds) ++drop;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_since_.erase(kept_since_.begin(), kept_since_.begin() + static_cast<std::ptrdiff_t>(drop));
}

int64_t TFileList::TrimKeptWhenFree() {
    // Never waits for the registry: a call in progress trims by itself.
    if (!lock_.TryEnter()) return 0;
    TrimKept();
    int64_t next = -1;
    if (!kept_.empty()) {
        const int64_t age = static_cast<uint32_t>(os::TickCount() - kept_since_.front());
        next = std::max<int64_t>(kKeptMilliseconds - age, 1);
    }
    lock_.Leave();
    return next;
}

bool TFileList::DropAllKept() {
    if (kept_.empty()) return false;
    kept_.clear();
    kept_since_.clear();
    return true;
}

void TFileList::ArmKeptTimer() {
    if (timer_ != nullptr && !timer_->OwnedHere()) {
        TKeptFileTimer::Abandon(timer_);
        timer_ = nullptr;
    }
    if (timer_ == nullptr) {
        try {
            timer_ = new TKeptFileTimer(*this);
        } catch (const std::exception&) {
            // No thread to be had: the kept files go at the next registry call.
            return;
        }
    }
    timer_->Arm();
}

template <typename Open>
int32_t TFileList::WithDescriptors(const Open& open) {
    const int32_t result = open();
    // Kept files hold descriptors that nobody uses.
    if (result != Negated(KELPAR_OSEMFILE) || !DropAllKept()) return result;
    return open();
}

int32_t TFileList::CreateFile(const std::string& name, bool in_memory, TAbstractFile*& file_object,
                              bool temporary) {
    Guard guard(lock_);
    TrimKept();
    return WithDescriptors([&] { return CreateOnce(name, in_memory, file_object, temporary); });
}

int32_t TFileList::CreateOnce(const std::string& name, bool in_memory, TAbstractFile*& file_object,
                              bool temporary) {
    file_object = nullptr;
    if (TooLong(name)) return Negated(KELPAR_OSUNKNOWN);
    const std::string key = KeyOf(name, in_memory);
    if (!in_memory) DropKept(key);
    if (TAbstractFile* file = FindByKey(key, in_memory)) {
        if (file->OpenCount > 0) return Negated(KELPAR_OSEACCES);
        file->Exclusive = true;
        file->Temporary = temporary;
        const int32_t result = file->CreateFile();
        if (result > 0)
            file_object = file;
        else if (!file->IsMemoryFile())
            Remove(file);
        return result;
    }
    std::unique_ptr<TAbstractFile> file;
    if (in_memory)
        file = std::make_unique<TMemoryFile>(name);
    else
        file = std::make_unique<TPhysicalFile>(name, key);
    file->Key = key;
    file->Exclusive = true;
    file->Temporary = temporary;
    const int32_t result = file->CreateFile();
    if (result <= 0) return result;  // nothing stays registered after a failure
    file_object = file.get();
    files_.push_back(std::move(file));
    return result;
}

int32_t TFileList::OpenFile(const std::string& name, bool in_memory, TAbstractFile*& file_object,
                            bool& read_only, bool exclusive, bool temporary, bool must_exist) {
    Guard guard(lock_);
    TrimKept();
    return WithDescriptors(
        [&] { return OpenOnce(name, in_memory, file_object, read_only, exclusive, temporary, must_exist); });
}

int32_t TFileList::OpenOnce(const std::string& name, bool in_memory, TAbstractFile*& file_object,
                            bool& read_only, bool exclusive, bool temporary, bool must_exist) {
    file_object = nullptr;
    if (TooLong(name)) return Negated(KELPAR_OSUNKNOWN);
    std::string key = in_memory ? std::string() : KeptKeyOf(name);
    if (key.empty()) key = KeyOf(name, in_memory);
    TAbstractFile* file = FindByKey(key, in_memory);
    const bool kept = file == nullptr && !in_memory && (file = TakeKept(key)) != nullptr;
    if (file != nullptr) {
        if (file->OpenCount > 0) {
            if (file->Exclusive || exclusive) return Negated(KELPAR_OSEACCES);
        } else {
            file->Exclusive = exclusive;
            file->Temporary = temporary;
        }
        int32_t result = file->OpenFile();
        if (result > 0) {
            file_object = file;
            read_only = file->ReadOnly;
        } else if (file->OpenCount == 0 && !file->IsMemoryFile()) {
            Remove(file);
            // A kept file whose name now leads nowhere fails as a name never
            // opened would.
            if (kept && must_exist && !OSFileExists(key)) result = Negated(KELPAR_OSENOENT);
        }
        return result;
    }
    if (in_memory || (must_exist && !OSFileExists(key))) return Negated(KELPAR_OSENOENT);
    auto opened = std::make_unique<TPhysicalFile>(name, key);
    opened->Key = key;
    opened->Exclusive = exclusive;
    opened->Temporary = temporary;
    opened->KeepWhenClosed = true;
    const int32_t result = opened->OpenFile();
    if (result <= 0) return result;  // nothing stays registered after a failure
    file_object = opened.get();
    read_only = opened->ReadOnly;
    files_.push_back(std::move(opened));
    return result;
}

int32_t TFileList::CloseFile(TAbstractFile* file_object, bool in_memory, int32_t handle_id) {
    Guard guard(lock_);
    TrimKept();
    if (!file_object || !IsRegistered(file_object, in_memory) || file_object->OpenCount == 0)
        return Negated(KELPAR_OSENOENT);
    file_object->CloseHandle(handle_id);
    if (file_object->OpenCount > 0) return 0;
    // The last close: a disk object goes (its file too when temporary), or
    // waits aside when it kept its file; a memory file stays with its
    // contents unless it is temporary.
    if (!file_object->IsMemoryFile()) {
        if (static_cast<TPhysicalFile*>(file_object)->OSHandle.IsOpen()) {
            const auto it = std::find_if(files_.begin(), files_.end(),
                                         [&](const auto& file) { return file.get() == file_object; });
            kept_.push_back(std::move(*it));
            kept_since_.push_back(os::TickCount());
            files_.erase(it);
            TrimKept();
            if (!kept_.empty()) ArmKeptTimer();
            return 0;
        }
        Remove(file_object);
    } else if (file_object->Temporary) {
        Remove(file_object);
    }
    return 0;
}

int32_t TFileList::RenameFile(const std::string& name, bool in_memory, const std::string& new_name,
                              bool held_by_caller) {
    Guard guard(lock_);
    TrimKept();
    if (TooLong(name) || TooLong(new_name)) return Negated(KELPAR_OSUNKNOWN);
    TAbstractFile* file = FindByKey(KeyOf(name, in_memory), in_memory);
    if (file && file->OpenCount > 0) return Negated(KELPAR_OSEACCES);
    if (!in_memory) {
        DropKept(KeyOf(name, false));
        DropKept(KeyOf(new_name, false));
    }
    if (in_memory) {
        if (!file) return Negated(KELPAR_OSENOENT);
        // As on disk, a rename never replaces another file.
        const std::string new_key = KeyOf(new_name, true);
        const TAbstractFile* other = FindByKey(new_key, true);
        if (other && other != file) return Negated(KELPAR_OSUNKNOWN);
        const int32_t result = file->Rename(new_name);
        if (result == 0) file->Key = new_key;
        return result;
    }
    if (file) Remove(file);  // a disk object is not kept while nobody has it open
    TPhysicalFile renamer(name, KeyOf(name, false));
    return WithDescriptors([&] { return held_by_caller ? renamer.RenameHeld(new_name) : renamer.Rename(new_name); });
}

int32_t TFileList::DeleteFile(const std::string& name, bool in_memory) {
    Guard guard(lock_);
    TrimKept();
    if (TooLong(name)) return Negated(KELPAR_OSUNKNOWN);
    TAbstractFile* file = FindByKey(KeyOf(name, in_memory), in_memory);
    if (file && file->OpenCount > 0) return Negated(KELPAR_OSEACCES);
    if (!in_memory) DropKept(KeyOf(name, false));
    if (in_memory) {
        if (!file) return Negated(KELPAR_OSENOENT);
        const int32_t result = file->Delete();
        Remove(file);
        return result;
    }
    if (file) Remove(file);
    TPhysicalFile deleter(name, KeyOf(name, false));
    return WithDescriptors([&] { return deleter.Delete(); });
}

bool TFileList::FileExists(const std::string& name, bool in_memory) {
    Guard guard(lock_);
    TrimKept();
    if (TooLong(name)) return false;
    const std::string key = KeyOf(name, in_memory);
    if (FindByKey(key, in_memory)) return true;
    return !in_memory && OSFileExists(key);
}

int32_t TFileList::CopyChunks(TAbstractFile* from, int32_t from_handle, TAbstractFile* to, int32_t to_handle) {
    std::vector<uint8_t> buffer(static_cast<size_t>(kCopyBufferSize));
    // The source's lock keeps its other users out, so the copy is one state of it.
    from->Lock();
    int32_t result = 0;
    while (true) {
        const int64_t n = from->Read(from_handle, buffer.data(), kCopyBufferSize);
        if (n < 0) {
            result = Negated(KELPAR_READERR);
            break;
        }
        if (n > 0 && to->Write(to_handle, buffer.data(), n) != n) {
            result = Negated(KELPAR_WRITEERR);
            break;
        }
        if (n < kCopyBufferSize) break;
    }
    from->Unlock();
    return result;
}

int32_t TFileList::CopyToFile(TAbstractFile* source, int32_t source_handle, bool in_memory,
                              const std::string& target_name) {
    Guard guard(lock_);
    if (!source || !IsRegistered(source, in_memory)) return Negated(KELPAR_OSENOENT);
    TAbstractFile* target = nullptr;
    const int32_t target_handle = CreateFile(target_name, in_memory, target, false);
    if (target_handle < 0) return target_handle;
    source->Seek(source_handle, kSeekFromStart, 0);
    const int32_t result = CopyChunks(source, source_handle, target, target_handle);
    CloseFile(target, in_memory, target_handle);
    return result;
}

int32_t TFileList::CopyFromFile(TAbstractFile* target, int32_t target_handle, bool in_memory,
                                const std::string& source_name) {
    Guard guard(lock_);
    if (!target || !IsRegistered(target, in_memory)) return Negated(KELPAR_OSENOENT);
    TAbstractFile* source = nullptr;
    bool read_only = false;
    const int32_t source_handle = OpenFile(source_name, in_memory, source, read_only, true, false);
    if (source_handle < 0) return source_handle;
    target->Seek(target_handle, kSeekFromStart, 0);
    const int32_t result = CopyChunks(source, source_handle, target, target_handle);
    CloseFile(source, in_memory, source_handle);
    return result;
}

TFileList* FileList() { return file_list.load(std::memory_order_acquire); }

void InitializeFileList() {
    if (!FileList()) file_list.store(new TFileList, std::memory_order_release);
}

void FinalizeFileList() { delete file_list.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace kelpar
