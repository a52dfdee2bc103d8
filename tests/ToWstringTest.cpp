/*
 * Checks fl::i18n::to_wstring against a table of UTF-16 inputs, including unpaired surrogates and
 * an embedded NUL, taking the expected text from copiedUnits where wchar_t is as wide as char16_t
 * and from the table otherwise.
 */
#include <fl/i18n.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Case {
    const char* label;
    std::u16string input;
    std::wstring expectedWith32BitWchar; // with 16-bit wchar_t the units are copied as they are
};

std::wstring copiedUnits(const std::u16string& text) {
    std::wstring wide;
    for (const char16_t unit : text) {
        wide.push_back(static_cast<wchar_t>(unit));
    }
    return wide;
}

TEST(ToWstring, ConvertsEveryUnitWithoutLoss) {
    const std::vector<Case> cases{
        {"empty", u"", L""},
        {"ASCII", u"Setup.exe", L"Setup.exe"},
        {"Latin-1 and BMP", u"pr\u00FCfung-\u4E2D.exe", L"pr\u00FCfung-\u4E2D.exe"},
        {"surrogate pair", u"\U0001F600.exe", L"\U0001F600.exe"},
        {"lone high surrogate", u"a"s + char16_t(0xD83D) + u"b", L"a"s + wchar_t(0xD83D) + L"b"},
        {"lone low surrogate", u"a"s + char16_t(0xDE00), L"a"s + wchar_t(0xDE00)},
        {"high surrogate at the end", u"a"s + char16_t(0xD83D), L"a"s + wchar_t(0xD83D)},
        {"pair in the wrong order", u""s + char16_t(0xDE00) + char16_t(0xD83D),
         L""s + wchar_t(0xDE00) + wchar_t(0xD83D)},
        {"embedded NUL", u"a\0b.exe"s, L"a\0b.exe"s},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        // With a 16-bit wchar_t, U+1F600 stays the two units D83D DE00; with a 32-bit one the
        // table expects the single value 1F600. Lone surrogates keep their value in both cases.
        const auto expected = sizeof(wchar_t) == sizeof(char16_t) ? copiedUnits(testCase.input)
                                                                  : testCase.expectedWith32BitWchar;
        EXPECT_EQ(fl::i18n::to_wstring(testCase.input), expected);
    }
}

} // namespace
