// test_certs: throw-away TLS material for tests — a CA and a server
// certificate signed by it for 127.0.0.1, ::1 and localhost, and for 0.0.0.0
// (loopback on Linux as a destination, not exempt from a proxy) — written as
// PEM files into a directory of the caller's. Made with OpenSSL's API;
// nothing is kept beyond the files.
//
// Thread rule: no shared state; may run on several threads at once.
#pragma once

#include <string>

namespace qv::dev {

struct TestCerts {
  std::string caFile;    // the CA certificate (for SSL_CERT_FILE)
  std::string certFile;  // the server certificate (for the server)
  std::string keyFile;   // the server's private key
};

// Writes ca.pem, server.pem and server.key into dir (which must exist).
// Returns false and sets *error on failure. Two calls make two unrelated CAs,
// so one's CA does not trust the other's server (the untrusted case).
bool MakeTestCerts(const std::string& dir, TestCerts* out, std::string* error = nullptr);

}  // namespace qv::dev
