// libFuzzer target for the live line's frame reader: arbitrary bytes from the
// service, read as WebSocket frames until the first error. Checks that no
// message or ping payload beyond the limits comes out; the sanitizers and the
// fuzzer's -malloc_limit_mb catch crashes, leaks and an allocation made for
// an announced length before the size test.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net.h"
#include "ws.h"

namespace {

// Hands out the input in pieces whose sizes the input's first byte chooses,
// so that frames straddle the reader's buffer in many ways.
class MemorySource : public qv::net::Source {
 public:
  MemorySource(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  qv::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == size_) return qv::Fail("EOF", qv::ErrorKind::kEndOfStream);
    size_t k = n < piece_ ? n : piece_;
    if (k > size_ - pos_) k = size_ - pos_;
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MemorySource src(data + 1, size - 1, 1 + data[0] % 64 * 97);
  qv::net::BufReader br(src);
  for (;;) {
    auto msg = qv::readMessage(
        br, [] {},
        [](std::string_view ping) {
          if (ping.size() > qv::kMaxFramePayload) __builtin_trap();
        });
    if (!msg) break;
    if (msg->size() > qv::kMaxMessage) __builtin_trap();
  }
  return 0;
}
