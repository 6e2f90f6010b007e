// Helpers of the folder watch's tests against the stand-in service (beside
// the live line's, live_test_util.h, whose Put they write files with).
#pragma once

#include <chrono>
#include <string>

#include "live_test_util.h"
#include "peers/dev_service.h"

namespace qv::watch_test {

using live_test::Put;

// Waits up to limit for the stand-in to hold rel with exactly bytes.
inline bool Uploaded(dev::DevService& svc, const std::string& rel, const std::string& bytes,
                     std::chrono::milliseconds limit) {
  return live_test::Eventually(
      [&] {
        const auto files = svc.Files();
        const auto it = files.find(rel);
        return it != files.end() && it->second.content == bytes;
      },
      limit);
}

}  // namespace qv::watch_test
