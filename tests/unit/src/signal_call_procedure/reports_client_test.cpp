#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "loopback_http_server.hpp"
#include "src/signal_call_procedure/functions.hpp"
#include "src/signal_call_procedure/structure.hpp"
#include "tests/unit/support/log_capture.hpp"
#include "tests/unit/support/test_files.hpp"

namespace kestrova::signal_call_procedure {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::LogCapture;
using kestrova::testing::read_file;
using testing::LoopbackHttpServer;

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("kestrova_reports_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_ / "logs");
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, int age_seconds) {
  std::ofstream(path, std::ios::binary) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

const HttpClient::AbortCheck kNever = [] { return false; };

struct Harness {
  TempDir dir;
  LoopbackHttpServer server;
  ReportsEndpoint endpoint{server.url("/reports/register"), server.url("/reports/bugs"),
                           dir.path() / "settings" / "signal_token.qzel", dir.path() / "logs"};
  std::unique_ptr<HttpClient> client = *HttpClient::create();
};

TEST(ReportsMessages, JsonForms) {
  EXPECT_EQ((RegisterRequest{42}.to_json()), R"({"machine_id":42})");
  EXPECT_EQ(SignalServerRequest{}.to_json(), R"({"logs":null})");
  EXPECT_EQ((SignalServerRequest{std::map<std::string, std::string>{{"a.log", "x\n\"y\""}}}.to_json()),
            R"({"logs":{"a.log":"x\n\"y\""}})");
  EXPECT_EQ(RegisterResponse::from_json(R"({"other":1,"token":"t"})")->token, "t");
  EXPECT_EQ(RegisterResponse::from_json(R"(["t"])")->token, "t");
  EXPECT_FALSE(RegisterResponse::from_json(R"({"token":"a","token":"b"})"));
  EXPECT_FALSE(RegisterResponse::from_json(R"({"token":5})"));
  EXPECT_FALSE(RegisterResponse::from_json(R"({})"));
}

TEST(RegisterMachine, StoresTheTokenForTheOwnerOnly) {
  Harness s;
  s.server.respond("/reports/register", 200, R"({"token":"abc123"})");
  auto token = register_machine(*s.client, s.endpoint, 42, kNever);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "abc123");
  EXPECT_EQ(read_file(s.endpoint.token_path), "abc123");
  struct stat info{};
  ASSERT_EQ(::stat(s.endpoint.token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"machine_id":42})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST(RegisterMachine, EachFailureIsLoggedAndReportedAsErrorReadingFiles) {
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {500, "", "ERROR Register endpoint returned 500 Internal Server Error"},
      {200, "not json", "ERROR Failed to parse register response: "},
      {200, R"({"token":""})", "ERROR Register endpoint returned empty token"},
  };
  for (const Case& c : cases) {
    Harness s;
    s.server.respond("/reports/register", c.status, c.body);
    LogCapture log;
    auto token = register_machine(*s.client, s.endpoint, 1, kNever);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ErrorKind::ErrorReadingFiles);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].substr(0, c.line.size()), c.line);
    EXPECT_FALSE(fs::exists(s.endpoint.token_path));
  }
  Harness refused;
  refused.endpoint.register_url = "http://127.0.0.1:1/reports/register";
  LogCapture log;
  ASSERT_FALSE(register_machine(*refused.client, refused.endpoint, 1, kNever));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].substr(0, 30), "ERROR Register request failed:");
}

TEST(LoadOrRegisterToken, UsesAStoredTokenAndRegistersForABlankOne) {
  Harness s;
  fs::create_directories(s.endpoint.token_path.parent_path());
  std::ofstream(s.endpoint.token_path) << "  stored-token\n";
  EXPECT_EQ(*load_or_register_token(*s.client, s.endpoint, 7, kNever), "stored-token");
  EXPECT_TRUE(s.server.requests().empty());

  std::ofstream(s.endpoint.token_path) << " \n\t";
  s.server.respond("/reports/register", 201, R"({"token":"fresh"})");
  EXPECT_EQ(*load_or_register_token(*s.client, s.endpoint, 7, kNever), "fresh");
  EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(ReadTwoLatestLogs, PicksTheTwoNewestRegularFilesAndBoundsTheirSize) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  EXPECT_TRUE(read_two_latest_logs(logs, 1000)->empty());
  write_file(logs / "kestrova.log.2025-03-05", "oldest\n", 300);
  write_file(logs / "kestrova.log.2025-03-06", "middle\n", 200);
  write_file(logs / "kestrova.log.2025-03-07", "first line\nsecond line\nthird\n", 100);
  fs::create_directory(logs / "newer-directory");
  auto read = read_two_latest_logs(logs, 18);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"kestrova.log.2025-03-06", "middle\n"},
                                                        {"kestrova.log.2025-03-07", "third\n"}}));
}

TEST(ReadTwoLatestLogs, AFileThatIsNotUtf8FailsTheWholeRead) {
  TempDir dir;
  write_file(dir.path() / "logs" / "a", "fine\n", 10);
  write_file(dir.path() / "logs" / "b", "bad \xff\n", 5);
  LogCapture log;
  auto read = read_two_latest_logs(dir.path() / "logs", 1000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::ErrorReadingFiles);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR stream did not contain valid UTF-8"});
  EXPECT_FALSE(read_two_latest_logs(dir.path() / "missing", 1000));
}

TEST(UploadLogs, SendsTheLogsWithTheTokenAndRegistersAgainAfter401) {
  Harness s;
  write_file(s.endpoint.logs_directory / "kestrova.log.2025-03-07", "line\n", 1);
  s.server.respond("/reports/bugs", 401, "");
  s.server.respond("/reports/register", 200, R"({"token":"renewed"})");
  std::string token = "old";
  LogCapture log;
  upload_logs(*s.client, s.endpoint, 9, token, kNever);
  EXPECT_EQ(token, "renewed");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Signal server rejected token; attempting re-registration"});
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/reports/bugs");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer old");
  EXPECT_EQ(requests[0].body, R"({"logs":{"kestrova.log.2025-03-07":"line\n"}})");
  EXPECT_EQ(requests[1].path, "/reports/register");

  s.server.respond("/reports/bugs", 403, "");
  LogCapture quiet;
  upload_logs(*s.client, s.endpoint, 9, token, kNever);
  EXPECT_TRUE(quiet.lines().empty());
  EXPECT_EQ(token, "renewed");
}

TEST(UploadLogs, FailedReRegistrationKeepsTheOldTokenAndUnreadableLogsSendNull) {
  Harness s;
  write_file(s.endpoint.logs_directory / "bad", "\xfe\n", 1);
  s.server.respond("/reports/bugs", 401, "");
  s.server.respond("/reports/register", 500, "");
  std::string token = "old";
  LogCapture log;
  upload_logs(*s.client, s.endpoint, 9, token, kNever);
  EXPECT_EQ(token, "old");
  EXPECT_EQ(s.server.requests()[0].body, R"({"logs":null})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR stream did not contain valid UTF-8", "ERROR Error reading files",
                             "INFO Signal server rejected token; attempting re-registration",
                             "ERROR Register endpoint returned 500 Internal Server Error",
                             "ERROR Re-registration failed: Error reading files"}));
}

TEST(HttpClient, AnUnansweredRequestEndsAtItsTimeoutOrWhenAborted) {
  LoopbackHttpServer server;
  server.hang("/slow");
  auto client = HttpClient::create(HttpLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->post_json(server.url("/slow"), "{}", std::nullopt, kNever));

  LoopbackHttpServer second;
  second.hang("/slow");
  auto patient = *HttpClient::create(HttpLimits{std::chrono::milliseconds(2000), std::chrono::hours(1)});
  std::atomic<int> polls{0};
  auto aborted = patient->post_json(second.url("/slow"), "{}", std::nullopt, [&] { return ++polls > 3; });
  ASSERT_FALSE(aborted);
  EXPECT_NE(aborted.error().find("aborted"), std::string::npos) << aborted.error();
}

std::shared_ptr<flags::Flags> running_flags(const fs::path& dir, bool logs_enabled) {
  flags::StoredFlags stored;
  stored.servers_flag = {true, true, false};
  stored.logs_enabled = logs_enabled;
  return std::make_shared<flags::Flags>(stored, (dir / "flags.qzel").string());
}

TEST(CallSignalServer, RegistersEvenWithReportingOffThenEndsAtTheFirstTick) {
  Harness s;
  s.server.respond("/reports/register", 200, R"({"token":"t1"})");
  auto runtime = runtime::Runtime::create(2, 4);
  ASSERT_TRUE(runtime) << runtime.error();
  auto ended = (*runtime)->block_on(call_signal_server(running_flags(s.dir.path(), false), 5, s.endpoint));
  EXPECT_TRUE(ended);
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/reports/register");
  EXPECT_EQ(read_file(s.endpoint.token_path), "t1");
  (*runtime)->shutdown();
}

TEST(CallSignalServer, UploadsAtOnceWhileReportingIsOnAndEndsSoonAfterTheRunningFlagClears) {
  Harness s;
  fs::create_directories(s.endpoint.token_path.parent_path());
  std::ofstream(s.endpoint.token_path) << "stored";
  s.server.respond("/reports/bugs", 200, "");
  auto flags = running_flags(s.dir.path(), true);
  std::thread stopper([&] {
    for (int i = 0; i < 500 && s.server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flags->stop();
  });
  auto runtime = runtime::Runtime::create(2, 4);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE((*runtime)->block_on(call_signal_server(flags, 5, s.endpoint)));
  stopper.join();
  const auto requests = s.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/reports/bugs");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer stored");
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace kestrova::signal_call_procedure
