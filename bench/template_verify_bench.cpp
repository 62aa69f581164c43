// Times what the scan does with its template: read, unscramble, verify and
// parse one template file, repeated inside one process so that Wine's start-up
// is not counted, then the three phases on their own, then the parse split
// into loading the DOM (conversion and loadXML), reading the model from it
// and releasing the DOM. Prints one line:
// "iterations N total_ms T per_ms P components C read_ms R verify_ms V parse_ms X
//  load_ms L model_ms M release_ms D".
#include "engine/TemplateTrust.h"
#include "engine/XMLDom.h"
#include "engine/XMLParsing.h"
#include "platform/Memory.h"
#include "platform/Owners.h"

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 || _wtoi(argv[2]) <= 0) {
        fwprintf(stderr, L"usage: template_verify_bench FILE ITERATIONS\n");
        return 2;
    }
    const int nIterations = _wtoi(argv[2]);
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);

    // One untimed run loads the libraries, COM classes and providers.
    XMLProfileInfo first;
    HRESULT hr = ReadXmlTemplateFile(argv[1], &first);
    if (FAILED(hr)) {
        fwprintf(stderr, L"error 0x%08X: the template does not verify\n", static_cast<unsigned>(hr));
        return 1;
    }
    const size_t cComponents = first.Components.size();
    DestroyXMLProfileInfo(&first);

    LARGE_INTEGER frequency = {}, start = {}, end = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < nIterations && SUCCEEDED(hr); ++i) {
        XMLProfileInfo profile;
        hr = ReadXmlTemplateFile(argv[1], &profile);
        if (SUCCEEDED(hr) && profile.Components.size() != cComponents) {
            hr = E_UNEXPECTED;
        }
        DestroyXMLProfileInfo(&profile);
    }
    QueryPerformanceCounter(&end);

    // Where the time goes: the three phases, each on its own.
    double phaseMs[3] = {};
    for (int i = 0; i < nIterations && SUCCEEDED(hr); ++i) {
        LARGE_INTEGER t0 = {}, t1 = {}, t2 = {}, t3 = {};
        BYTE* pbText = NULL;
        DWORD cbText = 0;
        QueryPerformanceCounter(&t0);
        hr = ReadXmlTemplateText(argv[1], &pbText, &cbText);
        QueryPerformanceCounter(&t1);
        if (SUCCEEDED(hr)) {
            hr = VerifyXmlSignature(pbText, cbText);
        }
        QueryPerformanceCounter(&t2);
        XMLProfileInfo profile;
        if (SUCCEEDED(hr)) {
            hr = ParseXMLProfileInformation(pbText, cbText, &profile);
        }
        QueryPerformanceCounter(&t3);
        DestroyXMLProfileInfo(&profile);
        FreeBuffer(pbText);
        phaseMs[0] += 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / frequency.QuadPart;
        phaseMs[1] += 1000.0 * static_cast<double>(t2.QuadPart - t1.QuadPart) / frequency.QuadPart;
        phaseMs[2] += 1000.0 * static_cast<double>(t3.QuadPart - t2.QuadPart) / frequency.QuadPart;
    }
    // The parse on its own: the DOM, the model read from it, the release.
    double parseMs[3] = {};
    BYTE* pbText = NULL;
    DWORD cbText = 0;
    if (SUCCEEDED(hr)) {
        hr = ReadXmlTemplateText(argv[1], &pbText, &cbText);
    }
    for (int i = 0; i < nIterations && SUCCEEDED(hr); ++i) {
        LARGE_INTEGER t0 = {}, t1 = {}, t2 = {}, t3 = {};
        XMLProfileInfo profile;
        ComPtr<IXMLDOMDocument> document;
        ComPtr<IXMLDOMNode> root;
        QueryPerformanceCounter(&t0);
        hr = LoadXMLDom(pbText, cbText, document.put());
        QueryPerformanceCounter(&t1);
        if (SUCCEEDED(hr)) {
            hr = GetXMLRootNode(document.get(), root.put());
        }
        if (SUCCEEDED(hr)) {
            hr = GetXMLHeaderPropertyInfo(document.get(), &profile.Header);
        }
        if (SUCCEEDED(hr)) {
            hr = GetXMLConfigurationInfo(root.get(), &profile);
        }
        QueryPerformanceCounter(&t2);
        root.reset();
        document.reset();
        QueryPerformanceCounter(&t3);
        DestroyXMLProfileInfo(&profile);
        parseMs[0] += 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / frequency.QuadPart;
        parseMs[1] += 1000.0 * static_cast<double>(t2.QuadPart - t1.QuadPart) / frequency.QuadPart;
        parseMs[2] += 1000.0 * static_cast<double>(t3.QuadPart - t2.QuadPart) / frequency.QuadPart;
    }
    FreeBuffer(pbText);
    CoUninitialize();
    if (FAILED(hr)) {
        fwprintf(stderr, L"error 0x%08X during the timed runs\n", static_cast<unsigned>(hr));
        return 1;
    }
    const double totalMs = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart;
    wprintf(L"iterations %d total_ms %.1f per_ms %.2f components %u read_ms %.2f verify_ms %.2f parse_ms %.2f "
            L"load_ms %.2f model_ms %.2f release_ms %.2f\n",
            nIterations, totalMs, totalMs / nIterations, static_cast<unsigned>(cComponents),
            phaseMs[0] / nIterations, phaseMs[1] / nIterations, phaseMs[2] / nIterations,
            parseMs[0] / nIterations, parseMs[1] / nIterations, parseMs[2] / nIterations);
    return 0;
}
