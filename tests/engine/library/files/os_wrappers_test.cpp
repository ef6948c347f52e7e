/*
 * Checks the engine's OS wrappers against a real temporary folder. It covers how system error
 * kinds fold into engine codes, what the attribute, age and existence queries return for a file, a
 * folder and a missing name, and how the host-name and universal-path lookups behave.
 */
#include "engine/library/files/os_wrappers.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>

#include "engine/library/base/errorcodes.h"
#include "support/temp_dir.h"

namespace kelpar {
namespace {

TEST(OsWrappers, SystemErrorsMapToEngineCodes) {
    struct Case { os::OsError error; uint16_t code; };
    // Several kinds share one engine code: access and sharing failures both give KELPAR_OSEACCES,
    // and kinds with no code of their own fall to KELPAR_OSUNKNOWN.
    const Case cases[] = {
        {os::OsError::NotFound, KELPAR_OSENOENT},
        {os::OsError::TooManyOpenFiles, KELPAR_OSEMFILE},
        {os::OsError::AccessDenied, KELPAR_OSEACCES},
        {os::OsError::SharingViolation, KELPAR_OSEACCES},
        {os::OsError::BadHandle, KELPAR_OSEBADF},
        {os::OsError::NoMemory, KELPAR_OSENOMEM},
        {os::OsError::NoDevice, KELPAR_OSENODEV},
        {os::OsError::NotSameDevice, KELPAR_OSENOTSAM},
        {os::OsError::AlreadyExists, KELPAR_OSUNKNOWN},
        {os::OsError::NameTooLong, KELPAR_OSUNKNOWN},
        {os::OsError::Other, KELPAR_OSUNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(MapOSError(c.error), c.code) << os::OsErrorName(c.error);
}

TEST(OsWrappers, AttributesAgeAndExistence) {
    testing::TempDir dir;
    const std::string path = dir / "f.dat";
    testing::WriteText(path, "x");
    EXPECT_EQ(GetOSFileAttributes(path), kFileAttributeNormal);
    EXPECT_EQ(GetOSFileAttributes(dir.path()), kFileAttributeDirectory);
    EXPECT_EQ(GetOSFileAttributes(dir / "none"), -1);
    ::chmod(path.c_str(), 0444);
    // A read-only file reports the read-only attribute alone, not combined with the normal one.
    EXPECT_EQ(GetOSFileAttributes(path), kFileAttributeReadOnly);

    // 2001-02-03 04:05:06 local time.
    struct tm local {};
    local.tm_year = 101;
    local.tm_mon = 1;
    local.tm_mday = 3;
    local.tm_hour = 4;
    local.tm_min = 5;
    local.tm_sec = 6;
    local.tm_isdst = -1;
    struct utimbuf times {};
    times.actime = times.modtime = std::mktime(&local);
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    const int32_t age = GetOSFileAge(path);
    // The high word is a DOS date. Years since 1980 start at bit 9: tm_year counts from 1900, so
    // 101 - 80 = 21. The 1-based month goes in bits 5-8 (tm_mon 1 becomes 2), and the day goes in
    // the low bits.
    EXPECT_EQ(static_cast<uint32_t>(age) >> 16, (21u << 9) | (2u << 5) | 3u);
    // The low word is a DOS time: hours from bit 11, minutes from bit 5, and seconds halved in the
    // low bits, so 6 seconds is stored as 3.
    EXPECT_EQ(static_cast<uint32_t>(age) & 0xFFFF, (4u << 11) | (5u << 5) | 3u);
    EXPECT_EQ(GetOSFileAge(dir.path()), -1);

    // A time no DOS date can hold: no age, but the file still exists.
    times.actime = times.modtime = 0;
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    EXPECT_EQ(GetOSFileAge(path), -1);
    EXPECT_TRUE(OSFileExists(path));
    EXPECT_FALSE(OSFileExists(dir.path()));
    EXPECT_FALSE(OSFileExists(dir / "none"));
}

TEST(OsWrappers, HostLookups) {
    EXPECT_FALSE(GetComputerNameStr().empty());
    testing::TempDir dir;
    // A trailing backslash is taken as a separator, and the resolved path comes back ending in a
    // forward slash.
    const std::string universal = GetUniversalPath(dir.path() + "\\");
    ASSERT_FALSE(universal.empty());
    EXPECT_EQ(universal.back(), '/');
    EXPECT_EQ(GetUniversalPath(dir / "missing"), "");
}

}  // namespace
}  // namespace kelpar
