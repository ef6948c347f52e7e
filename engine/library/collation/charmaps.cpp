// Character orders: the 256 byte values sorted by a language's collation,
// and the process-wide cache that builds each order once.
#include <algorithm>
#include <numeric>

#include "engine/library/collation/collation.h"
#include "engine/library/collation/collation_locale.h"
#include "engine/library/base/utils.h"
#include "platform/fork_guard.h"

namespace kelpar {

TLanguageCharMapsList* LanguageCharMaps = nullptr;

namespace {

// Holds a critical-section record for one scope.
class SectionLock {
public:
    explicit SectionLock(CriticalSection* cs) : cs_(cs) { LockCriticalSection(cs_); }
    ~SectionLock() { UnlockCriticalSection(cs_); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CriticalSection* cs_;
};

constexpr size_t kInitialCapacity = 256;

TLanguageCharMapsList* CharMapsNow() { return LanguageCharMaps; }

[[maybe_unused]] const bool char_maps_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::CharMaps, os::ForkHooksOf<&CharMapsNow>());
    return true;
}();

}  // namespace

void BuildCharMap(uint16_t language_id, uint16_t sort_id, TCharMap& destination) {
    std::iota(destination.begin(), destination.end(), 0);
    if (language_id == kLanguageAnsiStandard) return;
    const auto* locale = collation::CollationLocale::Find(language_id, sort_id);
    if (locale == nullptr) return;  // compared as bytes, so ordered as bytes
    // Stable over the ascending bytes: characters that collate equal keep
    // their byte order, so the map is a permutation whatever the collation.
    std::stable_sort(destination.begin(), destination.end(), [locale](uint8_t a, uint8_t b) {
        return locale->CompareChars(collation::CompareMode::StringSort, a, b) < 0;
    });
}

TLanguageCharMapsList::TLanguageCharMapsList() : lock_(AllocCriticalSection()) {
    InitCriticalSection(lock_);
    entries_.reserve(kInitialCapacity);
}

TLanguageCharMapsList::~TLanguageCharMapsList() {
    DoneCriticalSection(lock_);
    FreeCriticalSection(lock_);
}

void TLanguageCharMapsList::GetCharMap(uint16_t language_id, uint16_t sort_id,
                                       TCharMap& destination) {
    SectionLock guard(lock_);
    for (const Entry& entry : entries_) {
        if (entry.LanguageId == language_id && entry.SortId == sort_id) {
            destination = entry.Map;
            return;
        }
    }
    Entry entry{language_id, sort_id, {}};
    BuildCharMap(language_id, sort_id, entry.Map);
    entries_.push_back(entry);
    destination = entry.Map;
}

size_t TLanguageCharMapsList::Count() const {
    SectionLock guard(lock_);
    return entries_.size();
}

void GetCharMap(uint16_t language_id, uint16_t sort_id, TCharMap& destination) {
    if (LanguageCharMaps != nullptr)
        LanguageCharMaps->GetCharMap(language_id, sort_id, destination);
    else
        BuildCharMap(language_id, sort_id, destination);
}

}  // namespace kelpar
