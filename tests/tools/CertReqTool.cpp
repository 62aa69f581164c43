// Test helper for the certificate request and import, as the certificate
// flows call them:
//   varden-certreqtool request CSP SUBJECT BITS OUTFILE
//       GeneratePKCS10Req; writes the Base64 request text to OUTFILE and
//       prints the new container's name
//   varden-certreqtool import ALG CONTAINER CSP CERTFILE
//       ImportSignCert with the Base64 text of CERTFILE
// Failures print "error 0x%08X: step" and exit 1.
#include "bankservice/CertRequest.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

int Fail(const char* step, HRESULT code)
{
    fprintf(stderr, "error 0x%08lX: %s\n", static_cast<unsigned long>(code), step);
    return 1;
}

int Request(const wchar_t* csp, const wchar_t* subject, const wchar_t* bits, const wchar_t* output)
{
    std::string request;
    std::wstring container;
    const HRESULT hr = GeneratePKCS10Req(csp, subject, wcstoul(bits, NULL, 10), &request, &container);
    if (FAILED(hr)) {
        return Fail("GeneratePKCS10Req", hr);
    }
    std::ofstream out(output, std::ios::binary);
    out << request;
    if (!out.flush()) {
        return Fail("write", E_FAIL);
    }
    printf("%ls\n", container.c_str());
    return 0;
}

int Import(const wchar_t* alg, const wchar_t* container, const wchar_t* csp, const wchar_t* input)
{
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        return Fail("read", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const HRESULT hr = ImportSignCert(alg, container, csp, text, IMPORT_SIGN_CERT);
    return FAILED(hr) ? Fail("ImportSignCert", hr) : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 6 && wcscmp(argv[1], L"request") == 0) {
        return Request(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc == 6 && wcscmp(argv[1], L"import") == 0) {
        return Import(argv[2], argv[3], argv[4], argv[5]);
    }
    fprintf(stderr, "usage: varden-certreqtool request CSP SUBJECT BITS OUTFILE | import ALG CONTAINER CSP CERTFILE\n");
    return 2;
}
