// platform_tls: the TLS client engine under the network layer's connections.
// An engine works on buffers only and never touches a socket: the caller
// feeds it the ciphertext that arrived and sends the ciphertext it produces,
// in the order it was produced. That suits both OpenSSL (memory BIOs) and
// Windows' Schannel (which works on buffers anyway), and it keeps the waiting,
// the deadlines and the wake-ups of Close in the one portable loop of net.
//
// The engine speaks TLS 1.2 or later, sends the server name (for a host name,
// not for an address: which of the two a name is, the caller says), verifies the server's certificate chain against the
// system's trusted roots (plus the extra roots named below) and the host name
// or address, and refuses renegotiation. Errors read "tls: <reason>"; a
// certificate that fails verification reads "tls: certificate verify failed:
// <reason>" on every system.
//
// Beside the engine, the same system library gives the WebSocket layer its
// cryptographic random bytes and SHA-1.
//
// Implemented by posix/tls.cpp (OpenSSL) and windows/tls.cpp (Schannel and
// BCrypt).
//
// Thread rule: an engine is not safe for two threads at once; its owner calls
// it under one lock, for one call at a time. No call blocks. RandomBytes and
// Sha1 have no state and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"

namespace qv::platform {

// Roots trusted in addition to the system's: a file of PEM certificates and
// a hashed directory of them (SSL_CERT_FILE and SSL_CERT_DIR); empty when not
// set. Systems whose engine uses the system's certificate store alone ignore
// them.
struct ExtraRoots {
  std::string file;
  std::string dir;
};

class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // Runs the client handshake as far as the ciphertext in in allows,
  // consuming from its front what it used; appends to out the records to send.
  // Returns true once the handshake is complete (and again on every later
  // call), false when it needs more from the peer. Errors: "tls: ...".
  virtual Result<bool> Handshake(std::string& in, std::string& out) = 0;

  // What Decrypt gave.
  struct Opened {
    size_t n = 0;         // plaintext bytes placed in the caller's buffer
    bool closed = false;  // the peer ended the session (close_notify)
  };
  // Decrypts from in (consuming what it used) into buf, at most n (> 0)
  // bytes; appends to out anything the session must send (an alert refusing
  // a renegotiation). n == 0 and not closed: more ciphertext is needed.
  // Errors: "tls: ..." (a corrupt record, a refused renegotiation).
  virtual Result<Opened> Decrypt(std::string& in, char* buf, size_t n, std::string& out) = 0;

  // Encrypts all of plain into records appended to out. Errors: "tls: ...".
  virtual Result<> Encrypt(std::string_view plain, std::string& out) = 0;
};

// A client engine for serverName: a host name, or with byAddress an IPv4 or
// IPv6 address without brackets, which is verified against the certificate's
// addresses and never sent as the server name. Errors: "tls: ..." when the
// system's TLS library cannot be set up or refuses the address.
Result<std::unique_ptr<TlsEngine>> NewTlsClient(std::string_view serverName, bool byAddress,
                                                const ExtraRoots& extra);

// Fills dst with n bytes from the system's cryptographic random source.
// Errors: "random source failed".
Result<> RandomBytes(unsigned char* dst, size_t n);

// The SHA-1 digest of data.
std::array<unsigned char, 20> Sha1(std::string_view data);

}  // namespace qv::platform
