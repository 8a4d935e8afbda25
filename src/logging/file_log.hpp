// FileLog: the process's one log, installed as the logging facade's sink. Events pass LogFilter, are
// formatted on the logging thread and handed to the lossy queue of a DailyFileWriter. Install once at
// start-up, before other threads log; drain once at exit. Logging itself is safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrova::logging {

class DailyFileWriter;

class FileLog {
 public:
  // Opens today's "<base_name>.YYYY-MM-DD" in `directory` (created when missing), starts the writer and
  // installs the sink; the storage engine's own log records are forwarded into it as well. Fails with a
  // text when the directory or the file cannot be created or opened, or the thread cannot be started;
  // nothing is installed then.
  static std::expected<std::unique_ptr<FileLog>, std::string> install(const std::filesystem::path& directory,
                                                                      const std::string& base_name);

  // Stops the writer and waits (about a second at most) for it to write out what is queued. Lines logged
  // afterwards are dropped.
  void drain();

  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

 private:
  explicit FileLog(std::shared_ptr<DailyFileWriter> writer);
  std::shared_ptr<DailyFileWriter> writer_;
};

}  // namespace kestrova::logging
