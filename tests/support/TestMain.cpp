#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The tests run on one apartment thread, as the program's own threads do.
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    const int result = RUN_ALL_TESTS();
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    return result;
}
