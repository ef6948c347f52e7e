// The framework's conversions met from unusual sides: parameter getters and
// native writes of every data type with values they cannot hold (the buffer
// left as it was), field getters over stored values beyond their target,
// the ordinal class no table maps to, and a money field's grid text for
// amounts with cents at fifteen and sixteen significant digits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "components/framework/field_values.h"
#include "components/framework/params.h"
#include "components/support/error_message.h"
#include "components/framework/stored_amount.h"
#include "components/support/fake_fixtures.h"
#include "platform/convert_error.h"

namespace kelpar::testing {
namespace {

// These values give the NaN and infinity cases used below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ConversionReview, AParameterGetterRefusesWhatItCannotGiveNamingTheParameter) {
    const struct {
        const char* what;
        TVariant value;
        std::function<void(const TParam&)> get;
    } cases[] = {
        {"AsInteger of 5000000000", TVariant(int64_t{5000000000}), [](const TParam& p) { p.AsInteger(); }},
        {"AsInteger of 2147483647.5", TVariant(2147483647.5), [](const TParam& p) { p.AsInteger(); }},
        {"AsLargeInt of NaN", TVariant(kNaN), [](const TParam& p) { p.AsLargeInt(); }},
        {"AsLargeInt of '--5'", TVariant(std::string("--5")), [](const TParam& p) { p.AsLargeInt(); }},
        {"AsFloat of '1e400'", TVariant(std::string("1e400")), [](const TParam& p) { p.AsFloat(); }},
        {"AsFloat of '+-5'", TVariant(std::string("+-5")), [](const TParam& p) { p.AsFloat(); }},
        {"AsCurrency of 1e300", TVariant(1e300), [](const TParam& p) { p.AsCurrency(); }},
        {"AsCurrency of -inf", TVariant(-kInf), [](const TParam& p) { p.AsCurrency(); }},
        {"AsBoolean of NaN", TVariant(kNaN), [](const TParam& p) { p.AsBoolean(); }},
        {"AsBoolean of '1'", TVariant(std::string("1")), [](const TParam& p) { p.AsBoolean(); }},
        {"AsDateTime of '2023-02-29'", TVariant(std::string("2023-02-29")), [](const TParam& p) { p.AsDateTime(); }},
        {"AsString of a date-time beyond the calendar", TVariant(TDateTimeValue{1e9}),
         [](const TParam& p) { p.AsString(); }},
    };
    // Each case stores a value in a parameter named "amount" and calls a getter that cannot
    // represent it. For example, 5000000000 exceeds 32-bit int, 2023-02-29 does not exist because
    // 2023 is not a leap year, and '1' is refused as a boolean. The error message must name the
    // parameter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TParam p;
        p.Name = "amount";
        p.SetValue(c.value);
        // MessageOf returns the text of the error the call raises, or an empty string when the
        // call succeeds.
        const std::string message = MessageOf([&] { c.get(p); });
        EXPECT_NE(message.find("is not a valid value for parameter 'amount'"), std::string::npos) << message;
    }
}

TEST(ConversionReview, ARefusedNativeWriteLeavesTheBufferAsItWas) {
    const struct {
        TFieldType type;
        TVariant value;
    } cases[] = {
        {ftSmallint, TVariant(std::string(" 70000 "))},
        {ftSmallint, TVariant(TCurrencyValue{327675000})},
        {ftWord, TVariant(-0.5)},
        {ftWord, TVariant(std::string("-1"))},
        {ftInteger, TVariant(std::string("0x10"))},
        {ftAutoInc, TVariant(int64_t{-2147483649})},
        {ftLongWord, TVariant(4294967295.5)},
        {ftLargeint, TVariant(std::string("-9223372036854775809"))},
        {ftFloat, TVariant(std::string("nan"))},
        {ftCurrency, TVariant(kInf)},
        {ftBoolean, TVariant(kNaN)},
        {ftBoolean, TVariant(TDateTimeValue{kNaN})},
        {ftDate, TVariant(TDateTimeValue{-1e18})},
        {ftDate, TVariant(std::string("0000-01-01"))},
        {ftDateTime, TVariant(TDateTimeValue{kInf})},
        {ftDateTime, TVariant(std::string("9999-12-31 24:00"))},
        {ftTime, TVariant(TDateTimeValue{kNaN})},
        {ftBCD, TVariant(std::string("1e400"))},
        {ftBCD, TVariant(1e300)},
        {ftBCD, TVariant(std::string("-"))},
    };
    // Each parameter is typed, holds a value its native form cannot hold, and writes into a buffer
    // filled with 0xA5. Examples: " 70000 " is beyond smallint even after trimming, and currency
    // 327675000 is 32767.5 at four implied decimals. A refusal must leave every byte of the buffer
    // unchanged.
    for (const auto& c : cases) {
        TParam p;
        p.Name = "p";
        p.DataType = c.type;
        p.SetValue(c.value);
        // The trace names the type and shows what AsString reports for the value, so a failing
        // case can be identified.
        SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + MessageOf([&] { p.AsString(); }));
        std::vector<uint8_t> buffer(64, 0xA5);
        const std::string message = MessageOf([&] { p.GetData(buffer.data()); });
        EXPECT_NE(message.find("is not a valid value for parameter 'p'"), std::string::npos) << message;
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xA5)) << "a refused value writes nothing";
    }
}

TEST(ConversionReview, AFieldGetterRefusesAStoredValueBeyondItsTarget) {
    FakeDataSet ds;
    ds.Columns = {{"F", ftFloat}, {"L", ftLargeint}, {"N", ftBCD, 2}};
    const int row = ds.AddRow();
    const std::vector<uint8_t> big = Bytes(1e300), large = Bytes(std::numeric_limits<int64_t>::min());
    ds.Put(row, 0, big.data(), big.size());
    ds.Put(row, 1, large.data(), large.size());
    std::vector<uint8_t> bcd(field_values::kBcdSize);
    // The text has 28 digits at scale 2, beyond the range of double, int64 and currency, so every
    // numeric getter on N must refuse it.
    field_values::TextToBcd("-12345678901234567890123456.78", 2, bcd.data());
    ds.Put(row, 2, bcd.data(), bcd.size());
    ds.Open();
    TField& f = *ds.FieldByName("F");
    TField& l = *ds.FieldByName("L");
    TField& n = *ds.FieldByName("N");
    const std::function<void()> refused[] = {
        [&] { f.AsInteger(); },  [&] { f.AsLargeInt(); }, [&] { f.AsCurrency(); }, [&] { l.AsInteger(); },
        [&] { l.AsCurrency(); }, [&] { n.AsCurrency(); }, [&] { n.AsFloat(); },    [&] { n.AsLargeInt(); },
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(MessageOf(refused[i]), "");
    }
    // The getters refuse, but the stored values still show as text. The int64 minimum, -2^63, is
    // exactly representable as a double, so AsFloat can return it.
    EXPECT_EQ(f.AsString(), "1E300");
    EXPECT_EQ(l.AsString(), "-9223372036854775808");
    EXPECT_DOUBLE_EQ(l.AsFloat(), -9223372036854775808.0);
    EXPECT_EQ(n.AsString(), "-12345678901234567890123456.78");
    EXPECT_EQ(n.DisplayText(), "-12345678901234567890123456.78");
}

TEST(ConversionReview, ALongWordTakesNumbersOfEveryKindOnlyWithinItsRange) {
    const struct {
        const char* what;
        TVariant value;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"' 7 '", TVariant(std::string(" 7 ")), "7"},
        {"-0.4", TVariant(-0.4), "0"},
        {"-0.5", TVariant(-0.5), nullptr},
        {"4294967295.4", TVariant(4294967295.4), "4294967295"},
        {"4294967295.5", TVariant(4294967295.5), nullptr},
        {"-0.0001 currency", TVariant(TCurrencyValue{-1}), "0"},
        {"-0.5 currency", TVariant(TCurrencyValue{-5000}), nullptr},
        {"NaN", TVariant(kNaN), nullptr},
        {"true", TVariant(true), "1"},
        {"'18446744073709551616'", TVariant(std::string("18446744073709551616")), nullptr},
    };
    // A LongWord rounds half away from zero before checking its range. So -0.4 stores 0 but -0.5
    // would become -1 and is refused, and 4294967295.4 stores the maximum while .5 is refused.
    // Currency -1 is -0.0001, which rounds to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDataSet ds;
        ds.Columns = {{"V", ftLongWord}};
        ds.AddRow();
        ds.Open();
        ds.Edit();
        TField& v = *ds.FieldByName("V");
        const std::string message = MessageOf([&] { v.SetAsVariant(c.value); });
        ds.Post();
        EXPECT_EQ(message.empty(), c.stored != nullptr) << message;
        // The new row holds no value, so a refused write leaves its text empty.
        EXPECT_EQ(v.AsString(), c.stored ? c.stored : "");
    }
}

// A refused value leaves the value the field held before, and fires no
// change.
TEST(ConversionReview, ARefusedValueLeavesTheFieldsFormerValue) {
    const struct {
        TFieldType type;
        int size;
        const char* former;
        TVariant refused;
    } cases[] = {
        {ftSmallint, 0, "-7", TVariant(std::string("+-7"))},
        {ftWord, 0, "7", TVariant(int32_t{-7})},
        {ftInteger, 0, "7", TVariant(2147483647.5)},
        {ftLargeint, 0, "7", TVariant(std::string("18446744073709551623"))},
        {ftLongWord, 0, "7", TVariant(std::string("4294967303"))},
        {ftFloat, 0, "7.5", TVariant(std::string("1e400"))},
        {ftCurrency, 0, "7.5", TVariant(kNaN)},
        {ftBoolean, 0, "True", TVariant(kNaN)},
        {ftBCD, 2, "7.5", TVariant(std::string("--7"))},
        {ftDate, 0, "2024-02-29", TVariant(TDateTimeValue{1e9})},
        {ftTime, 0, "7:00 AM", TVariant(TDateTimeValue{kInf})},
        {ftDateTime, 0, "2024-02-29 7:00 AM", TVariant(TDateTimeValue{-1e9})},
    };
    // Each case first stores a valid former value and then writes one the type cannot take.
    // Several refused values are the former value plus 2^64 or 2^32, so a silently wrapped
    // conversion would store 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(FieldTypeName(c.type));
        FakeDataSet ds;
        ds.Columns = {{"V", c.type, c.size}};
        ds.AddRow();
        ds.Open();
        ds.Edit();
        TField& v = *ds.FieldByName("V");
        v.SetAsString(c.former);
        int changes = 0;
        // The handler is attached after the former value is set, so only the refused write could
        // raise the count.
        v.OnChange = [&](TField&) { ++changes; };
        EXPECT_NE(MessageOf([&] { v.SetAsVariant(c.refused); }), "");
        EXPECT_EQ(changes, 0);
        ds.Post();
        EXPECT_EQ(v.AsString(), c.former);
    }
}

// Amounts with cents whose shortest text has 16 significant digits: the
// double holds them to well within a cent, so a two-decimal grid text can
// show their cents; fifteen digits alone drop them.
TEST(ConversionReview, AMoneyGridTextShowsTheCentsTheAmountHolds) {
    const struct {
        double value;
        const char* display;
    } cases[] = {
        {12345678901234.56, "12345678901234.56"},
        // The literal's nearest double is -98765432109876.546875, whose
        // shortest text (and exact value) rounds to ...76.55, not .54.
        {-98765432109876.54, "-98765432109876.55"},
        {99999999999999.98, "99999999999999.98"},
        {123456789012345.67, "123456789012345.67"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        FakeDataSet ds;
        // OpenOnAmount opens the dataset on a money field "C" holding the amount. The grid text
        // must keep the cents that the 16-digit shortest text of the double carries.
        OpenOnAmount(ds, c.value);
        EXPECT_EQ(ds.FieldByName("C")->DisplayText(), c.display);
    }
}

}  // namespace
}  // namespace kelpar::testing
