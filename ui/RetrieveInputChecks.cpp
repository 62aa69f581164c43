/*
 * Length and character-class checks for the retrieve page's inputs, run in a fixed order by
 * CheckRetrieveSmsInputs, which returns the page's report state of the first failure.
 */
#include "ui/RetrieveInputChecks.h"

#include <algorithm>

namespace {

bool IsAsciiLetterOrDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

} // namespace

bool VerifyInputCardNumFormat(const std::wstring& text, size_t cchMin, size_t cchMax)
{
    if (text.size() < cchMin || text.size() > cchMax) {
        return false;
    }
    // An empty text passes this character test, so only a cchMin of 0 lets an empty input through.
    return std::all_of(text.begin(), text.end(), IsAsciiLetterOrDigit);
}

bool VerifyVerificationCodeFormat(const std::wstring& text) { return VerifyInputCardNumFormat(text, 4, 4); }

int CheckRetrieveSmsInputs(const RetrieveSmsInputs& inputs)
{
    // The identity number must be exactly 18 or exactly 15 characters; 16 or 17 fail with 5.
    if (!VerifyInputCardNumFormat(inputs.identityId, 18, 18) && !VerifyInputCardNumFormat(inputs.identityId, 15, 15)) {
        return 5;
    }
    if (!VerifyInputCardNumFormat(inputs.cardId, 1, 35)) {
        return 6;
    }
    if (!inputs.passwordFormatValid) {
        return 15;
    }
    if (!inputs.passwordValueObtained) {
        return 16;
    }
    if (!VerifyVerificationCodeFormat(inputs.identifyingCode)) {
        return 11;
    }
    return 0;
}
