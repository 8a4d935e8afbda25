/*
 * Finds the layout of a date or time text by trying compiled PCRE2 patterns in a fixed order.
 * recognise_timestamp walks the table from TIMESTAMPS_REG_EXP, whose first use compiles the rows,
 * and stops at the first pattern that accepts the text. The compiled patterns are shared by the
 * threads and only read once built, while the scratch block a match writes to belongs to the
 * calling thread.
 */
#include "kestrova_external_utils/timestamps_static/timestamps.hpp"

// Must come before pcre2.h: it maps the generic names to the 8-bit library, whose code type is the
// pcre2_real_code_8 that the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::timestamps_static {
namespace {

constexpr std::string_view kLogTarget = "kestrova_external_utils::timestamps_static";

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match block per thread: a match only needs to know whether it succeeded, so one pair of offsets
// is enough for every row and nothing is allocated per call.
pcre2_match_data* thread_match_data() {
  // Created at a thread's first match and freed when the thread ends. If the creation fails, the
  // pointer stays null for that thread.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(1, nullptr)};
  return data.get();
}

}  // namespace

TimestampPattern::TimestampPattern(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // The length is passed, so the pattern needs no terminating zero. PCRE2_UTF also makes each
  // match validate the text, and invalid UTF-8 gives a negative result. Without
  // PCRE2_DOLLAR_ENDONLY, "2024-01-02" followed by a newline would match too.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
  if (code_ == nullptr) {
    // The patterns are fixed constants; failing here means the table itself is broken.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    LOG_ERROR(kLogTarget, "timestamp pattern {} does not compile: {}", pattern,
              reinterpret_cast<const char*>(message));
    std::abort();
  }
  // JIT is only a speed-up; a platform that refuses it still matches through the interpreter.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

TimestampPattern::~TimestampPattern() { pcre2_code_free(code_); }

bool TimestampPattern::matches(std::string_view text) const {
  pcre2_match_data* data = thread_match_data();
  if (data == nullptr) return false;
  // 0 means "matched, offsets did not fit", which is still a match.
  return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) >= 0;
}

const TimestampTable& TIMESTAMPS_REG_EXP() {
  // Order decides between overlapping rows: "05 May 2024" fits both month-name patterns and takes
  // the short form because that row comes first, while "05 March 2024" falls through to the long
  // one. The patterns check shape, not range, so "2024-99-99" still selects the first row.
  static const TimestampTable table{{
      {TimestampPattern{R"(^(\d{4})-(\d{2})-(\d{2})$)"}, "[year]-[month]-[day]"},
      {TimestampPattern{R"(^(\d{2})-(\d{2})-(\d{4})$)"}, "[day]-[month]-[year]"},
      {TimestampPattern{R"(^(\d{2})\.(\d{2})\.(\d{4})$)"}, "[day].[month].[year]"},
      {TimestampPattern{R"(^(\d{4})/(\d{2})/(\d{2})$)"}, "[year]/[month]/[day]"},
      {TimestampPattern{R"(^(\d{2}) (\w{3}) (\d{4})$)"}, "[day] [month repr:short] [year]"},
      {TimestampPattern{R"(^(\d{2}) (\w{3,9}) (\d{4})$)"}, "[day] [month repr:long] [year]"},
      {TimestampPattern{R"(^(\w{3}) (\d{2}), (\d{4})$)"}, "[month repr:short] [day], [year]"},
      {TimestampPattern{R"(^(\d{2})/(\d{2})/(\d{4})$)"}, "[day]/[month]/[year]"},
      {TimestampPattern{R"(^(\d{2}):(\d{2})$)"}, "[hour]:[minute]"},
      {TimestampPattern{R"(^(\d{2}):(\d{2}):(\d{2})$)"}, "[hour]:[minute]:[second]"},
      {TimestampPattern{R"(^(\d{2}):(\d{2}) (AM|PM)$)"}, "[hour repr:12]:[minute] [period]"},
      {TimestampPattern{R"(^\d{2}:\d{2}:\d{2}\.\d{3,6}$)"}, "[hour]:[minute]:[second].[subsecond]"},
      {TimestampPattern{R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$)"},
       "[year]-[month]-[day] [hour]:[minute]:[second]"},
      {TimestampPattern{R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$)"},
       "[year]-[month]-[day]T[hour]:[minute]:[second]"},
      {TimestampPattern{R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{1,6})Z$)"},
       "[year]-[month]-[day] [hour]:[minute]:[second].[subsecond digits:6]Z"},
      {TimestampPattern{R"(^(\d{4})-W(\d{2})$)"}, "[year]-W[week]"},
      {TimestampPattern{R"(^(\d{4})-W(\d{2})-(\d{1})$)"}, "[year]-W[week]-[weekday]"},
      {TimestampPattern{R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,3})?Z$)"},
       "[year]-[month]-[day]T[hour]:[minute]:[second].[subsecond digits:3]Z"},
  }};
  return table;
}

const TimestampRow* recognise_timestamp(std::string_view text) {
  for (const TimestampRow& row : TIMESTAMPS_REG_EXP()) {
    // The pointer refers to the static table, so the caller must not free it.
    if (row.pattern.matches(text)) return &row;
  }
  return nullptr;
}

}  // namespace kestrova::timestamps_static
