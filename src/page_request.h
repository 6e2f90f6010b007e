// page_request: how the page's HTTP server takes in a request — the check of
// a body's framing before any of it is read, the capped read of a post's form
// body, the byte budget of one request on its connection, and a handler's
// wish that the connection end with its answer.
//
// Any local process (and any web page, through the browser) can send to the
// page's port, and a body arrives before the guard can look at Host, Origin
// or the page key; so nothing here keeps more than the limit of a body,
// however it is framed, and a connection whose stream can no longer be read
// as requests is closed after the answer.
//
// Thread rule: the page server serves each connection on one thread and runs
// the handler on it; CloseAfterAnswer and TakeCloseAfterAnswer act on the
// calling thread's own flag. A BoundedStream belongs to its connection's
// thread. Everything else has no state.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// The most bytes of a post's body that the page reads: far above any of its
// forms, the usual limit of a form parser.
inline constexpr size_t kMaxPageBody = size_t{10} << 20;

// What a request's header says about the body that follows it.
struct BodyFrame {
  // 0 when the body can be read; else the status of the answer: 400 for a
  // framing that cannot be read safely (a Content-Length that is not one
  // decimal number, two Content-Length or Transfer-Encoding headers, a
  // Transfer-Encoding other than "chunked", both headers at once), 413 for a
  // declared length over the limit.
  int refuse = 0;
  bool body = false;  // bytes of a body follow the header
};

// Judges the body's framing from req's header alone; reads nothing.
BodyFrame CheckBodyFrame(const httplib::Request& req, size_t limit);

// Reads the body of req through reader into req.body, or, for
// multipart/form-data, its parts into req.files, counting the bytes as they
// arrive. Returns 0 when the whole body was read; 413 once more than limit
// bytes of content (or of part headers) have come, the rest left unread;
// 400 when the body is malformed or the connection fails first.
int ReadFormBody(const httplib::ContentReader& reader, httplib::Request& req, size_t limit);

// A plain-text answer of status (400, 413, 500) whose connection ends with
// it: the stream after such a request cannot be read as the next request.
void RefuseRequest(httplib::Response& res, int status);

// Marks the connection being served on this thread to be closed once the
// answer is written.
void CloseAfterAnswer();
// True, once, when the handler that just ran on this thread asked for that.
bool TakeCloseAfterAnswer();

// The bytes one request may take from its connection: the body's limit and
// room for the header and a chunked body's framing.
inline constexpr size_t kRequestBudget = kMaxPageBody + (size_t{1} << 20);

// A connection's stream that gives each request at most budget bytes: past
// them every read fails, so that no framing (an endless chunk-size line, a
// header of endless lines, a multipart preamble without end) makes the
// library read or keep more. Wraps inner, which must outlive it.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(httplib::Stream& inner, size_t budget) : inner_(inner), budget_(budget) {}

  // Starts the count of a new request.
  void StartRequest() {
    used_ = 0;
    exhausted_ = false;
  }
  // True once a read of this request was refused for the budget.
  bool Exhausted() const { return exhausted_; }

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  httplib::Stream& inner_;
  const size_t budget_;
  size_t used_ = 0;
  bool exhausted_ = false;
};

}  // namespace qv
