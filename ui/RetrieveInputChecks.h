// The retrieve page's input checks, without windows.
#pragma once

#include <string>

// True when the text's length lies in [cchMin, cchMax] and every character
// is an ASCII letter or digit.
bool VerifyInputCardNumFormat(const std::wstring& text, size_t cchMin, size_t cchMax);

// The identifying code and the SMS code: exactly 4 ASCII letters or digits.
bool VerifyVerificationCodeFormat(const std::wstring& text);

// What "Get SMS ID Code" checks before it signals the worker.
struct RetrieveSmsInputs {
    std::wstring identityId;
    std::wstring cardId;
    bool passwordFormatValid = false; // the control's own check
    bool passwordValueObtained = false;
    std::wstring identifyingCode;
};

// The page's report state of the first failing check (5 identity number,
// 6 bank-card number, 15 password format, 16 password value, 11 identifying
// code), or 0 when every check passes.
int CheckRetrieveSmsInputs(const RetrieveSmsInputs& inputs);
