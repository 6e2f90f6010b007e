// The logger is one spdlog logger with one sink of our own. The sink writes to
// a stdio stream that Open can swap (standard error until then), formats with
// spdlog's pattern formatter in local time, and writes and flushes each entry
// under its lock, so entries from several threads never mix.

#include "log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "mutex.h"
#include "platform.h"

namespace qv::log {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

std::unique_ptr<spdlog::formatter> newFormatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local,
                                                     "\n");
}

class SwitchableSink final : public spdlog::sinks::sink {
 public:
  SwitchableSink() : formatter_(newFormatter()) {}
  ~SwitchableSink() override {
    MutexLock l(mu_);
    closeFile();
  }

  void log(const spdlog::details::log_msg& msg) override {
    MutexLock l(mu_);
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::FILE* out = file_ ? file_ : stderr;
    std::fwrite(buf.data(), 1, buf.size(), out);
    std::fflush(out);
  }

  void flush() override {
    MutexLock l(mu_);
    std::fflush(file_ ? file_ : stderr);
  }

  void set_pattern(const std::string& pattern) override {
    MutexLock l(mu_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    MutexLock l(mu_);
    formatter_ = std::move(f);
  }

  // Writes to f from now on (standard error when f is null).
  void redirect(std::FILE* f) {
    MutexLock l(mu_);
    closeFile();
    file_ = f;
  }

 private:
  void closeFile() REQUIRES(mu_) {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  Mutex mu_;
  std::unique_ptr<spdlog::formatter> formatter_ GUARDED_BY(mu_);
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
};

struct Logger {
  std::shared_ptr<SwitchableSink> sink = std::make_shared<SwitchableSink>();
  spdlog::logger logger{"quorvex-sync", sink};
};

// Never destroyed: threads may still log while the process ends.
Logger& global() {
  static Logger* instance = new Logger();
  return *instance;
}

}  // namespace

Result<> Open(const std::string& path) {
  Result<std::FILE*> f = platform::openPrivateFile(path);
  if (!f) {
    global().sink->redirect(nullptr);
    return Fail(f.error());
  }
  global().sink->redirect(*f);
  return {};
}

void Line(std::string_view message) {
  // The message is written as it stands: braces in it are no format fields.
  global().logger.log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

std::string FormatLine(std::string_view message) {
  spdlog::details::log_msg msg("quorvex-sync", spdlog::level::info,
                               spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buf;
  newFormatter()->format(msg, buf);
  std::string line(buf.data(), buf.size());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace qv::log
