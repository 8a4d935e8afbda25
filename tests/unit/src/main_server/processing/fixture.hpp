// Shared fixture of the request-processing tests: a runtime to drive coroutines, a main-listener bundle
// with in-memory credentials (their files live in a temporary directory), a bulk pool, empty roots and
// registries, an ordered-key generator, the background follow-up over fresh queues, flags, and a log sink that records the lines a test provokes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "src/credentials/shared.hpp"
#include "src/crud/pipeline_follow_up.hpp"
#include "src/flags/structure.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/server/arguments.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/sharding/structure.hpp"
#include "src/tasks/timering/structure.hpp"
#include "tests/unit/support/runtime_fixture.hpp"

namespace kestrova::main_server::processing::testing {

using kestrova::testing::LogLine;

class ProcessingFixture : public kestrova::testing::RuntimeFixture {
 protected:
  ProcessingFixture() : RuntimeFixture("kestrova_processing_") {}

  void SetUp() override {
    RuntimeFixture::SetUp();
    std::filesystem::create_directories(dir_);
    flags_ = std::make_shared<flags::Flags>(flags::StoredFlags{}, (dir_ / "flags.qzel").string());
    auto counter = monotonic_counter::MonotonicCounter::open(dir_ / "keys", std::nullopt, 1);
    ASSERT_TRUE(counter);
    counter_ = std::move(*counter);
  }

  // A bundle over `record` (also saved to the credentials file), with a bulk pool of `bulk_permits` and
  // roots and registries that hold no store.
  server::ServerArgsMainArgs bundle(credentials::Credentials record, std::size_t bulk_permits = 4) {
    auto file = std::make_shared<credentials::CredentialsFile>(
        credentials::CredentialsPaths{(dir_ / "credentials.qzel").string(), (dir_ / "kestrova_secret.qzel").string()},
        std::nullopt);
    // Account changes re-read the file, so it starts out holding the same record.
    EXPECT_TRUE(file->save_to_file(record));
    server::ServerArgsMainArgs args;
    args.credentials = std::make_shared<credentials::SharedCredentials>(std::move(record), std::move(file));
    args.bulk_operations_semaphore = std::make_shared<runtime::AsyncSemaphore>(bulk_permits);
    args.root_inmemory_system = std::make_shared<system_structure::inmemory_structure::SystemStructureInmemory>();
    args.root_persistent_system =
        std::make_shared<system_structure::persistent_structure::SystemStructurePersisted>();
    args.root_inmemory = std::make_shared<root_inmemory::RootInmemory>();
    args.timer_inmemory = std::make_shared<root_inmemory_timer::TimerInmemory>();
    args.index_inmemory = std::make_shared<root_inmemory_index::IndexInmemory>();
    args.root_persistent = std::make_shared<root_persistent::RootPersistent>(dir_ / "data");
    args.monotonic_counter = counter_;
    args.index_tasks = std::make_shared<tasks::indexing::IndexTasks>();
    args.counting_tasks = std::make_shared<tasks::counting::CountingTasks>();
    args.timer_tasks = std::make_shared<tasks::timering::TimerTasks>();
    args.sharding_tasks = std::make_shared<tasks::sharding::ShardingNodesTasks>();
    args.follow_up = std::make_shared<crud::PipelineFollowUp>(args);
    return args;
  }

  std::shared_ptr<flags::Flags> flags_;
  std::shared_ptr<monotonic_counter::MonotonicCounter> counter_;
};

// The superowner "root" (password "rootpw") and one owner, "reader" (password "rp"), with no rights.
inline credentials::Credentials superowner_and_reader() {
  credentials::Credentials record;
  record.superowner = {"root", "rootpw"};
  credentials::Owner reader;
  reader.username = "reader";
  reader.password = "rp";
  record.owners.list = {reader};
  return record;
}

inline std::string failure_line(const std::string& message) {
  return R"({"status":false,"payload":null,"error":")" + message + R"("})";
}

}  // namespace kestrova::main_server::processing::testing
