#include "syncer.h"

namespace qv {

std::string Syncer::mode() const {
  MutexLock l(mu);
  return Mode;
}

void Syncer::setLive(bool live, std::string err) {
  MutexLock l(mu);
  Live = live;
  LiveError = std::move(err);
}

}  // namespace qv
