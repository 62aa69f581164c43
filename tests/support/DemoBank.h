// Sets the demo bank's fault switches from a test: the text replaces every
// switch (POST http://localhost/__control/faults), Clear removes them all
// (DELETE). The text's format is the demo bank's own.
#pragma once

#include <windows.h>
#include <string>

HRESULT SetDemoBankFaults(const std::wstring& text);
HRESULT ClearDemoBankFaults();

// Sets faults for one scope and clears them when it ends, so a failing test
// leaves the bank well for the next.
class ScopedDemoBankFaults {
public:
    explicit ScopedDemoBankFaults(const std::wstring& text);
    ~ScopedDemoBankFaults();
    ScopedDemoBankFaults(const ScopedDemoBankFaults&) = delete;
    ScopedDemoBankFaults& operator=(const ScopedDemoBankFaults&) = delete;
};
