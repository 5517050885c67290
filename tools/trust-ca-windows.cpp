// Makes a test CA a trusted root of the current user's certificate store, in place of any
// earlier root of the same name (each end-to-end setup mints a CA of its own).
//   quillmoth-trust-ca.exe CA.pem
// For a test server's CA on a test machine or Wine prefix (certutil -user -addstore Root
// does the same on Windows, but adds nothing under Wine); the end-to-end runs use it on
// their own Wine prefix.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillmoth-trust-ca CA.pem\n");
        return 2;
    }
    const HANDLE in = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "quillmoth-trust-ca: the file cannot be opened\n");
        return 3;
    }
    std::string pem(1 << 16, '\0');
    DWORD got = 0;
    ::ReadFile(in, pem.data(), DWORD(pem.size()), &got, nullptr);
    ::CloseHandle(in);
    pem.resize(got);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
        std::fprintf(stderr, "quillmoth-trust-ca: the file holds no PEM certificate\n");
        return 4;
    }
    std::string der(size, '\0');
    ::CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER,
                           reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    const PCCERT_CONTEXT ca = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
    const HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                            CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!ca || !root) {
        std::fprintf(stderr, "quillmoth-trust-ca: the certificate or the user's root store "
                             "cannot be opened\n");
        return 5;
    }
    for (;;) {
        const PCCERT_CONTEXT old = ::CertFindCertificateInStore(
            root, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &ca->pCertInfo->Subject, nullptr);
        if (!old)
            break;
        ::CertDeleteCertificateFromStore(old);
    }
    const bool added =
        ::CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertFreeCertificateContext(ca);
    ::CertCloseStore(root, 0);
    if (!added)
        std::fprintf(stderr, "quillmoth-trust-ca: the certificate was not added\n");
    return added ? 0 : 6;
}
