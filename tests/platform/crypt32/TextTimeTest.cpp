// Text decoding (CryptStringToBinaryA), narrow-to-wide conversions, FILETIME/SYSTEMTIME and the
// fault hook.
#include "CryptFixture.h"
#include "ScopedEnvironment.h"

#include "platform/kernel32/WinBase.h"
#include "platform/winscard/WinSCard.h"

#include <cerrno>
#include <cstdlib>

namespace Qeth::Test {
namespace {

// Result of one `decode` call: `ok` and `error` come from the failing call, if any. `bytes` is
// filled only on success.
struct Decoded {
    BOOL ok;
    DWORD error;
    Bytes bytes;
};

// Calls the API twice. The first call has a null buffer and only asks for the size. The second
// call fills a buffer of that size. On either failure it returns FALSE with the last error. `skip`
// and `used` are passed on the second call, but their output is not checked here.
Decoded decode(const std::string& text, DWORD flags)
{
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags, nullptr, &size, nullptr, nullptr))
        return {FALSE, GetLastError(), {}};
    Bytes out(size);
    DWORD skip = 99;
    DWORD used = 99;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags, out.data(), &size, &skip, &used))
        return {FALSE, GetLastError(), {}};
    // Trims the buffer to the size the second call reported.
    out.resize(size);
    return {TRUE, 0, out};
}

TEST(TextTest, StringToBinary)
{
    const std::string pem = "junk\n-----BEGIN CERTIFICATE-----\nAAEC\r\n/w==\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string text;
        DWORD flags;
        BOOL ok;
        Bytes bytes;
    };
    // Each row gives the text, the flags, the expected outcome and the expected bytes. Failing
    // rows must fail with ERROR_INVALID_DATA. For example, "AAEC" decodes to 00 01 02 and "/w=="
    // to FF. Plain BASE64 also takes the unpadded, space-split "AAEC /w". A single "A" and the odd
    // hex "0a f" cannot form whole bytes.
    const Case cases[] = {
        {"AAEC/w==", CRYPT_STRING_BASE64_ANY, TRUE, {0x00, 0x01, 0x02, 0xFF}},
        {"AAEC /w", CRYPT_STRING_BASE64, TRUE, {0x00, 0x01, 0x02, 0xFF}},
        {pem, CRYPT_STRING_BASE64_ANY, TRUE, {0x00, 0x01, 0x02, 0xFF}},
        {pem, CRYPT_STRING_BASE64HEADER, TRUE, {0x00, 0x01, 0x02, 0xFF}},
        {"AAEC/w==", CRYPT_STRING_BASE64HEADER, FALSE, {}},
        {"AA=EC", CRYPT_STRING_BASE64, FALSE, {}},
        {"A", CRYPT_STRING_BASE64, FALSE, {}},
        {"AA*C", CRYPT_STRING_BASE64_ANY, FALSE, {}},
        {"0aFF", CRYPT_STRING_HEX_ANY, TRUE, {0x0A, 0xFF}},
        {"0a ff\n10", CRYPT_STRING_HEX_ANY, TRUE, {0x0A, 0xFF, 0x10}},
        {"0a f", CRYPT_STRING_HEX_ANY, FALSE, {}},
        {"0g", CRYPT_STRING_HEX, FALSE, {}},
        {"0a ff", CRYPT_STRING_HEXRAW, FALSE, {}},
        {"x*z", CRYPT_STRING_ANY, TRUE, {'x', '*', 'z'}},
        {"\x01\x02", CRYPT_STRING_BINARY, TRUE, {0x01, 0x02}},
    };
    for (const Case& c : cases) {
        // Adds the case's text and its numeric flags to any failure message from this iteration.
        SCOPED_TRACE(c.text + " / " + std::to_string(c.flags));
        const Decoded decoded = decode(c.text, c.flags);
        EXPECT_EQ(decoded.ok, c.ok);
        if (c.ok)
            EXPECT_EQ(decoded.bytes, c.bytes);
        else
            EXPECT_EQ(decoded.error, ERROR_INVALID_DATA);
    }
    // A zero length means a zero-terminated text; a short buffer gets the size.
    BYTE out[1];
    DWORD size = sizeof out;
    // Length 0 reads "0a0b" up to its terminator, which needs 2 bytes. The 1-byte buffer fails
    // with ERROR_MORE_DATA, and `size` is set to the 2 bytes needed.
    EXPECT_FALSE(CryptStringToBinaryA("0a0b", 0, CRYPT_STRING_HEX, out, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 2u);
    DWORD skip = 0;
    DWORD used = 0;
    size = 0;
    // This is a size query with a null buffer. The 5 characters of "junk\n" before the header come
    // back in `skip`, and `used` names the header format that was found.
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64_ANY, nullptr, &size, &skip, &used));
    EXPECT_EQ(skip, 5u);
    EXPECT_EQ(used, CRYPT_STRING_BASE64HEADER);
}

TEST(TextTest, NarrowToWide)
{
    // The ANSI code page is Windows-1252, like the other direction.
    wchar_t wide[8] = {};
    // Length -1 includes the terminator, so three characters give 4. Byte 0x80 maps to the euro
    // sign.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\x80\xe9", -1, wide, 8), 4);
    EXPECT_EQ(std::wstring(wide), std::wstring(L"a\u20AC\u00E9"));
    // A null output with size 0 asks for the count: the two UTF-8 bytes of é make one wide
    // character.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9", 2, nullptr, 0), 1);
    // A lone lead byte is an incomplete sequence, and MB_ERR_INVALID_CHARS turns it into a
    // failure.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xc3", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // "abc" plus its terminator needs 4 characters, but the buffer holds 2.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // An empty text stays an empty text, with its terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "", -1, wide, 8), 1);
    EXPECT_EQ(wide[0], L'\0');

    wchar_t name[100];
    std::size_t converted = 0;
    EXPECT_EQ(mbstowcs_s(&converted, name, 100, "Root", _TRUNCATE), 0);
    // The count includes the terminator: 4 letters plus 1.
    EXPECT_EQ(converted, 5u);
    EXPECT_EQ(std::wstring(name), L"Root");
    // Copying exactly 4 characters needs 5 slots, and the buffer has 3. The call returns ERANGE
    // and empties `name`.
    EXPECT_EQ(mbstowcs_s(&converted, name, 3, "Root", 4), ERANGE);
    EXPECT_EQ(name[0], L'\0');
    // _TRUNCATE copies what fits: 2 letters and the terminator.
    EXPECT_EQ(mbstowcs_s(&converted, name, 3, "Root", _TRUNCATE), 0);
    EXPECT_EQ(std::wstring(name), L"Ro");
}

TEST(TimeTest, FileTimesAndSystemTimes)
{
    // Fields are year, month, day of week, day, hour, minute, second and millisecond. The day of
    // week 0 given here is not checked on input, and it comes back as 2 below.
    SYSTEMTIME given{2024, 3, 0, 5, 7, 8, 9, 45};
    FILETIME file {};
    ASSERT_TRUE(SystemTimeToFileTime(&given, &file));
    // 2024-03-05T07:08:09.045Z in 100-ns ticks since 1601.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    // This is 13354096089 seconds times 10^7, plus 45 ms times 10^4 (450000 ticks).
    EXPECT_EQ(ticks, 133540960890450000ull);
    SYSTEMTIME back {};
    ASSERT_TRUE(FileTimeToSystemTime(&file, &back));
    EXPECT_EQ(std::vector<int>({back.wYear, back.wMonth, back.wDayOfWeek, back.wDay, back.wHour, back.wMinute, back.wSecond,
                                back.wMilliseconds}),
              std::vector<int>({2024, 3, 2, 5, 7, 8, 9, 45}));  // a Tuesday
    // 2023 is not a leap year, so February 29 is rejected.
    SYSTEMTIME invalid{2023, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToFileTime(&invalid, &file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    FILETIME later = file;
    // One tick later.
    later.dwLowDateTime += 1;
    EXPECT_EQ(CompareFileTime(&file, &later), -1);
    EXPECT_EQ(CompareFileTime(&later, &file), 1);
    EXPECT_EQ(CompareFileTime(&file, &file), 0);

    // Local time follows TZ.
    {
        // The zone applies only inside this block. 07:08 UTC is expected to show hour 4 locally.
        const ScopedTimeZone zone("America/Sao_Paulo");
        FILETIME local {};
        ASSERT_TRUE(FileTimeToLocalFileTime(&file, &local));
        SYSTEMTIME localTime {};
        FileTimeToSystemTime(&local, &localTime);
        EXPECT_EQ(localTime.wHour, 4);
    }

    SYSTEMTIME now {};
    GetSystemTime(&now);
    // Only a lower bound is checked, since the current time varies.
    EXPECT_GE(now.wYear, 2024);
}

class FaultTest : public CryptFixture {};

TEST_F(FaultTest, ChosenCallsFailWithTheChosenError)
{
    // Checks that the call works before any fault is set.
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(memory, nullptr);
    CertCloseStore(memory, 0);
    {
        // The first call goes through, every later one fails.
        Platform::FaultInjection::Scoped fault("CertOpenStore", ERROR_ACCESS_DENIED, 1);
        // The count of 1 lets this first call through while the scoped fault is in place.
        memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        EXPECT_NE(memory, nullptr);
        CertCloseStore(memory, 0);
        for (int i = 0; i < 2; ++i) {
            // Clearing the error first shows that ERROR_ACCESS_DENIED comes from the failing call
            // itself.
            SetLastError(0);
            EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
    }
    // Once the scope ends, the fault no longer applies.
    memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_NE(memory, nullptr);
    CertCloseStore(memory, 0);

    // Status-returning calls answer the code itself.
    Platform::FaultInjection::set("SCardListCardsA", static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    DWORD size = 0;
    // This function reports the injected code as its return value.
    EXPECT_EQ(SCardListCardsA(0, nullptr, nullptr, 0, nullptr, &size), SCARD_W_CHV_BLOCKED);
    // `clear` removes the injection, so the next call succeeds.
    Platform::FaultInjection::clear();
    EXPECT_EQ(SCardListCardsA(0, nullptr, nullptr, 0, nullptr, &size), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace Qeth::Test
