// Each field class reads and writes its engine value form as its native
// buffer, and the text forms of values do not depend on the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "components/framework/field_values.h"
#include "components/framework/stored_amount.h"
#include "components/support/fake_fixtures.h"
#include "platform/convert_error.h"

namespace kelpar::testing {
namespace {

using namespace field_values;

std::vector<uint8_t> Bcd1234() {
    std::vector<uint8_t> b(34, 0);
    b[0] = 32;
    b[1] = 2;
    b[16] = 0x12;
    b[17] = 0x34;
    return b;
}

struct RoundTrip {
    TFieldType type;
    int size;
    std::vector<uint8_t> native;
    std::string text;
};

TEST(FieldClasses, EachReadsAndWritesItsNativeBuffer) {
    std::vector<uint8_t> abc(11, 0);
    std::memcpy(abc.data(), "abc", 3);
    const RoundTrip cases[] = {
        {ftString, 10, abc, "abc"},
        {ftSmallint, 0, Bytes<int16_t>(-2), "-2"},
        {ftWord, 0, Bytes<uint16_t>(65535), "65535"},
        {ftInteger, 0, Bytes<int32_t>(-123456), "-123456"},
        {ftAutoInc, 0, Bytes<int32_t>(7), "7"},
        {ftLongWord, 0, Bytes<uint32_t>(4000000000u), "4000000000"},
        {ftLargeint, 0, Bytes<int64_t>(int64_t{1} << 40), "1099511627776"},
        {ftBoolean, 0, Bytes<int16_t>(1), "True"},
        {ftFloat, 0, Bytes<double>(1.5), "1.5"},
        {ftCurrency, 0, Bytes<double>(12.5), "12.5"},
        {ftBCD, 2, Bcd1234(), "12.34"},
        {ftDate, 0, Bytes<int32_t>(693595), "1899-12-31"},
        {ftDate, 0, Bytes<int32_t>(1), "0001-01-01"},
        {ftTime, 0, Bytes<int32_t>(47100000), "1:05 PM"},
        {ftTime, 0, Bytes<int32_t>(12345), "12:00:12.345 AM"},
        {ftDateTime, 0, Bytes<double>(738945.0 * 86400000 + 37800000), "2024-02-29 10:30 AM"},
        {ftBytes, 3, {'x', 'y', 'z'}, "xyz"},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + c.text);
        FakeDataSet ds;
        ds.Columns = {{"V", c.type, c.size}};
        ds.Put(ds.AddRow(), 0, c.native.data(), c.native.size());
        ds.AddRow();
        ds.Open();
        TField* f = ds.FieldByName("V");
        ASSERT_EQ(f->DataSize(), static_cast<int>(c.native.size()));
        EXPECT_EQ(f->AsString(), c.text);
        std::vector<uint8_t> raw(c.native.size());
        ASSERT_TRUE(f->GetData(raw.data()));
        EXPECT_EQ(raw, c.native);
        // The text written into an empty record gives the same bytes.
        ds.Next();
        EXPECT_TRUE(f->IsNull());
        ds.Edit();
        f->SetAsString(c.text);
        ds.Post();
        ASSERT_TRUE(ds.Raw(1, 0).has_value());
        EXPECT_EQ(*ds.Raw(1, 0), c.native);
        // And the variant value goes back unchanged.
        const TVariant v = f->AsVariant();
        ds.Edit();
        f->Clear();
        f->SetAsVariant(v);
        ds.Post();
        EXPECT_EQ(*ds.Raw(1, 0), c.native);
    }
}

TEST(FieldClasses, TypedAccessConvertsAndRangeChecks) {
    FakeDataSet ds;
    ds.Columns = {{"S", ftSmallint}, {"D", ftDate}, {"C", ftCurrency}, {"B", ftBoolean}, {"T", ftString, 3}};
    ds.AddRow();
    ds.Open();
    ds.Edit();
    TField* s = ds.FieldByName("S");
    EXPECT_THROW(s->SetAsInteger(40000), EDatabaseError);
    s->SetAsFloat(12.6);
    EXPECT_EQ(s->AsInteger(), 13);
    EXPECT_THROW(s->SetAsString("twelve"), EConvertError);
    TField* d = ds.FieldByName("D");
    d->SetAsDateTime(1.75);  // 31 December 1899, the time is dropped
    EXPECT_EQ(d->AsString(), "1899-12-31");
    EXPECT_DOUBLE_EQ(d->AsDateTime(), 1.0);
    TField* c = ds.FieldByName("C");
    c->SetAsFloat(3.5);
    EXPECT_EQ(c->DisplayText(), "3.50");
    EXPECT_EQ(c->AsCurrency(), 35000);
    TField* b = ds.FieldByName("B");
    b->SetAsString("false");
    EXPECT_FALSE(b->AsBoolean());
    EXPECT_EQ(b->DisplayText(), "False");
    TField* t = ds.FieldByName("T");
    t->SetAsString("toolong");
    EXPECT_EQ(t->AsString(), "too") << "a string is cut to its declared size";
    ds.Cancel();
}

// The ordinal classes that no engine table maps to: their texts follow the
// same reading, one optional sign and a value the class holds.
TEST(FieldClasses, LongWordAndAutoIncTextsHaveOneSignAndAValueInRange) {
    const struct {
        TFieldType type;
        const char* text;
        const char* stored;  // nullptr: refused, the field stays null
    } cases[] = {
        {ftLongWord, "4294967295", "4294967295"}, {ftLongWord, "+0", "0"},   {ftLongWord, "4294967296", nullptr},
        {ftLongWord, "-1", nullptr},              {ftLongWord, "+-5", nullptr}, {ftAutoInc, "-2147483648", "-2147483648"},
        {ftAutoInc, "--5", nullptr},              {ftAutoInc, "+-5", nullptr},  {ftAutoInc, "2147483648", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + c.text);
        FakeDataSet ds;
        ds.Columns = {{"V", c.type}};
        ds.AddRow();
        ds.Open();
        ds.Edit();
        TField* f = ds.FieldByName("V");
        bool refused = false;
        try {
            f->SetAsString(c.text);
        } catch (const EConvertError&) {
            refused = true;
        } catch (const EDatabaseError&) {
            refused = true;
        }
        ds.Post();
        EXPECT_EQ(refused, c.stored == nullptr);
        EXPECT_EQ(f->AsString(), c.stored ? c.stored : "");
    }
}

TEST(FieldClasses, MoneyIsShownAsTheAmountStoredOverTheWholeRange) {
    const double max = std::numeric_limits<double>::max();
    const std::string zeros292(292, '0');
    const struct {
        double value;
        std::string display;
    } cases[] = {
        {3.5, "3.50"},
        {12.345, "12.35"},  // the shortest text of 12.345 ends in a half, which goes up
        {0.125, "0.13"},
        {-0.005, "-0.01"},
        {-0.004, "0.00"},
        {1.5e-7, "0.00"},
        {123456789012.34, "123456789012.34"},
        {12345678901234.56, "12345678901234.56"},  // 16 digits: edited as 12345678901234.56
        // The nearest double is 922337203685477.625, read back from the
        // shortest text 922337203685477.6.
        {922337203685477.5807, "922337203685477.60"},
        {-999999999999999.0, "-999999999999999.00"},
        // Beyond 15 whole digits every digit the double holds, cents too.
        {4503599627370495.5, "4503599627370495.50"},
        {1e15, "1000000000000000.00"},
        {-2.5e15, "-2500000000000000.00"},
        {1e17, "100000000000000000.00"},
        {1e300, "1" + std::string(300, '0') + ".00"},
        {max, "17976931348623157" + zeros292 + ".00"},
        {-max, "-17976931348623157" + zeros292 + ".00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        FakeDataSet ds;
        OpenOnAmount(ds, c.value);
        TField* f = ds.FieldByName("C");
        EXPECT_EQ(f->DisplayText(), c.display);
        // The edit text reads back as the very amount, so posting it
        // unchanged changes nothing; the general form where it suffices.
        EXPECT_EQ(TextToFloat(f->Text()), c.value) << f->Text();
        const std::string general = FloatToText(c.value);
        if (std::fabs(c.value) < 1e300 && TextToFloat(general) == c.value) {
            EXPECT_EQ(f->Text(), general);
        }
    }
}

TEST(FieldValues, TextFormsIgnoreTheLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // "," as decimal point when present
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{1.5, "1.5"},   {1e20, "1E20"},       {1.5e-7, "1.5E-7"}, {0.00001, "0.00001"},
                          {-0.1, "-0.1"}, {1e15, "1E15"},       {0, "0"},          {123456789012345.0, "123456789012345"},
                          {1.0 / 3, "0.333333333333333"}};
    for (const Case& c : cases) {
        EXPECT_EQ(FloatToText(c.value), c.text);
        EXPECT_EQ(FloatToText(TextToFloat(c.text)), c.text) << "a written number reads back as itself";
    }
    EXPECT_DOUBLE_EQ(TextToFloat(" 2.25 "), 2.25);
    EXPECT_THROW(TextToFloat("1,5"), EConvertError);
    EXPECT_THROW(TextToFloat("nan"), EConvertError);
    EXPECT_EQ(TextToCurrency("1.00005"), 10000) << "halves go to even";
    EXPECT_EQ(TextToCurrency("1.00015"), 10002);
    EXPECT_EQ(CurrencyToText(-1), "-0.0001");
    uint8_t bcd[34];
    TextToBcd("0.125", 2, bcd);
    EXPECT_EQ(BcdToText(bcd), "0.12");
    TextToBcd("-0.004", 2, bcd);
    EXPECT_EQ(BcdToText(bcd), "0");
    EXPECT_EQ(bcd[1] & 0x80, 0) << "zero is never negative";
    EXPECT_THROW(TextToBcd("1" + std::string(40, '0'), 0, bcd), EConvertError);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(FieldValues, DayNumbersRoundTripOverTheWholeCalendar) {
    int y, m, d;
    DecodeDayNumber(693594, y, m, d);
    EXPECT_EQ((std::vector<int>{y, m, d}), (std::vector<int>{1899, 12, 30}));
    for (int32_t n = 1; n <= 3652059; n += 37) {
        DecodeDayNumber(n, y, m, d);
        int32_t back = 0;
        ASSERT_TRUE(TryEncodeDayNumber(y, m, d, back)) << n;
        ASSERT_EQ(back, n);
    }
    int32_t n = 0;
    EXPECT_FALSE(TryEncodeDayNumber(2023, 2, 29, n));
    EXPECT_TRUE(TryEncodeDayNumber(2000, 2, 29, n));
    EXPECT_EQ(TextToStoredTime("12:00 AM"), 0);
    EXPECT_EQ(TextToStoredTime("12:30 PM"), 45000000);
    EXPECT_EQ(TextToStoredTime("23:59:59.999"), 86399999);
    EXPECT_THROW(TextToStoredTime("13:00 PM"), EConvertError);
    EXPECT_THROW(TextToStoredDate("2023-02-29"), EConvertError);
    EXPECT_DOUBLE_EQ(StoredTimeStampToDateTime(693593.0 * 86400000 + 21600000), -1.25) << "06:00 on 29 Dec 1899";
    EXPECT_DOUBLE_EQ(DateTimeToStoredTimeStamp(-1.25), 693593.0 * 86400000 + 21600000);
    // Only the calendar's days are dates; a stored timestamp whose day is
    // beyond 32 bits names none (its text is refused, not made of a cut day).
    EXPECT_EQ(DateTimeToStoredDate(kLastDayNumber - kDateDeltaDays + 0.5), kLastDayNumber);
    EXPECT_THROW(DateTimeToStoredDate(kLastDayNumber - kDateDeltaDays + 1), EConvertError);
    EXPECT_EQ(DateTimeToStoredDate(1 - kDateDeltaDays), 1);
    EXPECT_THROW(DateTimeToStoredDate(-kDateDeltaDays), EConvertError);
    EXPECT_THROW(StoredTimeStampToText(1e300), EConvertError);
    EXPECT_THROW(StoredTimeStampToText(-1e18), EConvertError);
    // A stored value a fraction of a millisecond short of midnight is the
    // next day's first millisecond, not its own day's.
    EXPECT_EQ(StoredTimeStampToText(738945.0 * 86400000 + 86399999.6), "2024-03-01 12:00 AM");
    EXPECT_EQ(StoredTimeStampToText(738945.0 * 86400000 - 0.4), "2024-02-29 12:00 AM");
}

}  // namespace
}  // namespace kelpar::testing
