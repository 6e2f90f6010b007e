// Test helper: adds the DER certificate in the file named by the first
// argument to the LOCAL_MACHINE ROOT store of the wine prefix it runs in, so
// that the TLS cases can trust their test CA. Run only by the Windows TLS test
// script, in a throw-away prefix; the program itself never adds certificates.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: add_test_root CERT.der\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "add_test_root: cannot read %s\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    std::fprintf(stderr, "add_test_root: CertOpenStore failed: %lu\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr);
  DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "add_test_root: adding the certificate failed: %lu\n", err);
    return 1;
  }
  return 0;
}
