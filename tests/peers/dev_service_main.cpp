// quorvex-dev-service: the stand-in service as a program, for the demo and
// for tests and benchmarks that want it in a process of its own.
//
//   quorvex-dev-service [--host 127.0.0.1] [--port N] [--tls CERT KEY]
//                       [--token T] [--discard-uploads]
//
// Prints "listening <url>" and "pairing code <CODE>", then serves until
// SIGINT or SIGTERM. The live line at /api/sync/live is served (see
// dev_live.h for its control calls).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/dev_live.h"
#include "peers/dev_service.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: quorvex-dev-service [--host H] [--port N] [--tls CERT KEY] [--token T] "
               "[--discard-uploads]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qv::dev::Options opts;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--tls" && i + 2 < argc) {
      opts.tls = true;
      opts.certFile = argv[++i];
      opts.keyFile = argv[++i];
    } else if (a == "--token" && i + 1 < argc) {
      token = argv[++i];
    } else if (a == "--discard-uploads") {
      opts.discardUploads = true;
      opts.keepRequests = 1000;
    } else {
      return Usage();
    }
  }
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  auto svc = qv::dev::DevService::Start(opts, &error);
  if (!svc) {
    std::fprintf(stderr, "quorvex-dev-service: %s\n", error.c_str());
    return 1;
  }
  if (!token.empty()) svc->AddDevice("Office PC", token);
  // The live line, with its control calls under /_control/live/; a long
  // demo keeps only the newest records.
  qv::dev::LiveLine::Install(*svc, 10000);
  std::printf("listening %s\n", svc->url().c_str());
  std::printf("pairing code %s\n", svc->NewPairCode().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  svc->Stop();
  return 0;
}
