// results.json.txt: the JSON text and its escaping, the list of a range's
// factors, the checkpoint's side file that keeps them over a restart, the
// settings of the line, the assignment identifier from the work file to the
// run, the sink's second writer, and real runs of tf in this process that
// resume from prepared checkpoints. Every line is read back by a JSON parser.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "host/common/factor_list.h"
#include "host/driver/assignment_loop.h"
#include "host/driver/device_setup.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/settings.h"
#include "host/files/workfile_read.h"
#include "host/run/results.h"
#include "host/run/results_json.h"
#include "host/run/tf.h"
#include "host/sieve/sieve.h"
#include "tests/results_json_check.h"
#include "tests/test_support.h"

namespace {

std::string json_text(const char *text) {
  char out[1024];
  json_string(out, sizeof out, text);
  return out;
}

factor_list list_of(const std::vector<std::string> &decimals) {
  factor_list list;
  factor_list_clear(&list);
  for (const std::string &d : decimals) EXPECT_EQ(factor_list_add(&list, d.c_str()), 1) << d;
  return list;
}

std::vector<std::string> decimals_of(const factor_list &list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; i++) out.push_back(list.decimal[i]);
  return out;
}

std::string side_file_text(unsigned int exp, int lo, int hi,
                           const std::vector<std::string> &decimals) {
  factor_list list = list_of(decimals);
  char text[8192];
  checkpoint_factors_text(text, sizeof text, exp, lo, hi, &list);
  return text;
}

}  // namespace

// Every byte a work-file line or tovrik.ini may hold comes out as valid JSON
// that reads back as the text (a byte that is not UTF-8 as U+FFFD).
TEST(JsonString, EscapesAndKeepsValidUtf8) {
  const struct {
    const char *name, *text, *json, *read_back;
  } cases[] = {
      {"plain", "anna", "\"anna\"", "anna"},
      {"empty", "", "\"\"", ""},
      {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"slash_stays", "N/A", "\"N/A\"", "N/A"},
      {"controls", "\x01\t\n\r\x1f", "\"\\u0001\\u0009\\u000a\\u000d\\u001f\"", "\x01\t\n\r\x1f"},
      {"delete", "a\x7f", "\"a\\u007f\"", "a\x7f"},
      {"two_byte", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"three_byte", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\xe2\x82\xac"},
      {"four_byte", "\xf0\x9d\x84\x9e", "\"\xf0\x9d\x84\x9e\"", "\xf0\x9d\x84\x9e"},
      {"last_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
      {"lone_continuation", "a\x80z", "\"a\\ufffdz\"", "a\xef\xbf\xbdz"},
      {"byte_ff", "\xff", "\"\\ufffd\"", "\xef\xbf\xbd"},
      {"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong_three", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond_unicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut_short_at_the_end", "x\xe2\x82", "\"x\\ufffd\\ufffd\"", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut_short_before_a_quote", "\xe2\"", "\"\\ufffd\\\"\"", "\xef\xbf\xbd\""},
  };
  for (const auto &c : cases) {
    std::string json = json_text(c.text);
    EXPECT_EQ(json, c.json) << c.name;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << c.name << ": " << json;
    ASSERT_TRUE(parsed.is_string()) << c.name;
    EXPECT_EQ(parsed.get<std::string>(), c.read_back) << c.name;
  }
}

TEST(JsonString, SmallBufferIsCutShortAndStaysTerminated) {
  char out[8];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(json_string(out, sizeof out, "a\"b\\c\x01"), 15);  // "a\"b\\c\u0001"
  EXPECT_EQ(std::string(out), "\"a\\\"b\\\\");
}

TEST(UtcTimestamp, FormatAndZone) {
  char text[32];
  format_utc_timestamp(text, sizeof text, 0);
  EXPECT_STREQ(text, "1970-01-01 00:00:00");
  format_utc_timestamp(text, sizeof text, 1700000000);
  EXPECT_STREQ(text, "2023-11-14 22:13:20");
  // The local zone of the machine plays no part.
  const char *old = getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  format_utc_timestamp(text, sizeof text, 1700000000);
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_STREQ(text, "2023-11-14 22:13:20");
}

TEST(AssignmentId, WhatCountsAsOne) {
  const struct {
    const char *id;
    int given;
  } cases[] = {{"", 0},   {"N/A", 0},  {"n/a", 0}, {"0", 0},
               {"00", 1}, {"N/A2", 1}, {"x", 1},   {"0123456789ABCDEF0123456789ABCDEF", 1},
               {" 0", 1}, {"NA", 1}};
  for (const auto &c : cases) EXPECT_EQ(assignment_id_given(c.id), c.given) << c.id;
}

// One finished range as the sink hands it over, and the fields its line
// must have.
struct LineCase {
  const char *name;
  int factors, partial;
  std::vector<std::string> found;
  const char *aid, *user, *computer;
  json_expected expected;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

// The cases' own names in the test names.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

class ResultsJsonLine : public testing::TestWithParam<LineCase> {};

TEST_P(ResultsJsonLine, FieldsAndTypes) {
  const LineCase &c = GetParam();
  factor_list found = list_of(c.found);
  range_result r = {60000991,      37,     38,    c.factors, c.partial,
                    "75bit_mul32", &found, c.aid, c.user,    c.computer};
  char line[RESULTS_JSON_LINE_MAX];
  int length = format_results_json(line, sizeof line, &r, "2024-05-01 12:34:56");
  ASSERT_EQ(length, (int)strlen(line));
  ASSERT_GT(length, 0);
  EXPECT_EQ(line[length - 1], '\n');
  EXPECT_EQ(strchr(line, '\n'), line + length - 1) << "one line";
  json_expected e = c.expected;
  e.exp = 60000991;
  e.bit_lo = 37;
  e.bit_hi = 38;
  e.kernel = "75bit_mul32";
  time_t t = (time_t)utc_seconds("2024-05-01 12:34:56");
  check_json_line(std::string(line, (size_t)length - 1), e, t, t);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsJsonLine,
    testing::Values(
        LineCase{"no_factor", 0, 0, {}, "", "", "", {0, 0, 0, false, true, {}, "", "", "", ""}},
        LineCase{"two_factors_with_every_name",
                 2,
                 0,
                 {"176282911559", "162362681647"},
                 "0123456789ABCDEF0123456789ABCDEF",
                 "anna",
                 "attic",
                 {0,
                  0,
                  0,
                  true,
                  true,
                  {"162362681647", "176282911559"},
                  "",
                  "0123456789ABCDEF0123456789ABCDEF",
                  "anna",
                  "attic"}},
        // StopAfterFactor=2 after a factor's class: "(partially tested)".
        LineCase{"partially_tested",
                 1,
                 1,
                 {"162362681647"},
                 "N/A",
                 "",
                 "",
                 {0, 0, 0, true, false, {"162362681647"}, "", "", "", ""}},
        // The summary calls a range without factors complete even then.
        LineCase{"stop_after_class_without_factor",
                 0,
                 1,
                 {},
                 "0",
                 "",
                 "",
                 {0, 0, 0, false, true, {}, "", "", "", ""}},
        // Factors counted but none known by its text (a lost side file).
        LineCase{
            "counted_but_unknown", 2, 0, {}, "", "", "", {0, 0, 0, true, true, {}, "", "", "", ""}},
        // More counted than known: a row's factors beyond its ten.
        LineCase{"more_counted_than_known",
                 12,
                 0,
                 {"99", "1000", "101"},
                 "",
                 "",
                 "",
                 {0, 0, 0, true, true, {"99", "101", "1000"}, "", "", "", ""}},
        LineCase{"names_that_need_escaping",
                 0,
                 0,
                 {},
                 "a\"b\\c\td\x01\xc3\xa9\xff",
                 "an\"na\\",
                 "att\x7fic",
                 {0,
                  0,
                  0,
                  false,
                  true,
                  {},
                  "",
                  "a\"b\\c\td\x01\xc3\xa9\xef\xbf\xbd",
                  "an\"na\\",
                  "att\x7fic"}}),
    case_name<LineCase>);

// The whole line, byte for byte, with the version line and the system fixed.
TEST(ResultsJsonLine, ExactLines) {
  const struct {
    const char *name;
    int factors, partial;
    std::vector<std::string> found;
    const char *aid, *user, *computer, *version_line, *os, *architecture, *line;
  } cases[] = {
      {"two_factors_with_every_name",
       2,
       0,
       {"176282911559", "162362681647"},
       "0123456789ABCDEF0123456789ABCDEF",
       "anna",
       "attic",
       "0.17-Win !!!TEST!!! pelvo",
       "Linux",
       "x86_64",
       "{\"exponent\": 60000991, \"worktype\": \"TF\", \"status\": \"F\", \"bitlo\": 37, "
       "\"bithi\": 38, \"rangecomplete\": true, \"factors\": [\"162362681647\", "
       "\"176282911559\"], \"program\": {\"name\": \"tovrik\", \"version\": \"0.17-Win\", "
       "\"version_line\": \"0.17-Win !!!TEST!!! pelvo\", \"kernel\": \"75bit_mul32\"}, \"os\": "
       "{\"os\": \"Linux\", \"architecture\": \"x86_64\"}, \"timestamp\": \"2024-05-01 "
       "12:34:56\", \"user\": \"anna\", \"computer\": \"attic\", \"aid\": "
       "\"0123456789ABCDEF0123456789ABCDEF\"}\n"},
      {"no_factor_no_names",
       0,
       0,
       {},
       "N/A",
       "",
       "",
       "1.2%beta \"q\"",
       "Windows",
       "AMD64",
       "{\"exponent\": 60000991, \"worktype\": \"TF\", \"status\": \"NF\", \"bitlo\": 37, "
       "\"bithi\": 38, \"rangecomplete\": true, \"program\": {\"name\": \"tovrik\", "
       "\"version\": \"1.2_beta\", \"version_line\": \"1.2%beta \\\"q\\\"\", \"kernel\": "
       "\"75bit_mul32\"}, \"os\": {\"os\": \"Windows\", \"architecture\": \"AMD64\"}, "
       "\"timestamp\": \"2024-05-01 12:34:56\"}\n"},
      {"partially_tested",
       1,
       1,
       {"162362681647"},
       "0",
       "",
       "attic",
       "0.17",
       "Lin\"ux",
       "x\x01",
       "{\"exponent\": 60000991, \"worktype\": \"TF\", \"status\": \"F\", \"bitlo\": 37, "
       "\"bithi\": 38, \"rangecomplete\": false, \"factors\": [\"162362681647\"], "
       "\"program\": {\"name\": \"tovrik\", \"version\": \"0.17\", \"version_line\": "
       "\"0.17\", \"kernel\": \"75bit_mul32\"}, \"os\": {\"os\": \"Lin\\\"ux\", "
       "\"architecture\": \"x\\u0001\"}, \"timestamp\": \"2024-05-01 12:34:56\", "
       "\"computer\": \"attic\"}\n"},
  };
  for (const auto &c : cases) {
    factor_list found = list_of(c.found);
    range_result r = {60000991,      37,     38,    c.factors, c.partial,
                      "75bit_mul32", &found, c.aid, c.user,    c.computer};
    os_identity os;
    snprintf(os.os, sizeof os.os, "%s", c.os);
    snprintf(os.architecture, sizeof os.architecture, "%s", c.architecture);
    char line[RESULTS_JSON_LINE_MAX];
    int length =
        format_results_json_for(line, sizeof line, &r, "2024-05-01 12:34:56", c.version_line, &os);
    EXPECT_EQ(std::string(line), c.line) << c.name;
    EXPECT_EQ(length, (int)strlen(c.line)) << c.name;
    json_expected e = {60000991,
                       37,
                       38,
                       c.factors > 0,
                       !(c.partial && c.factors > 0),
                       decimals_of(found),
                       "75bit_mul32",
                       assignment_id_given(c.aid) ? c.aid : "",
                       c.user,
                       c.computer,
                       c.version_line,
                       c.os,
                       c.architecture};
    time_t t = (time_t)utc_seconds("2024-05-01 12:34:56");
    check_json_line(std::string(line, (size_t)length - 1), e, t, t);
  }
}

TEST(ResultsJsonLine, LongestLineFits) {
  // Every field at its longest, every character escaped six-fold.
  factor_list found;
  factor_list_clear(&found);
  for (int i = 0; i < FACTOR_LIST_MAX; i++) {
    std::string d = std::to_string(10000 + i) + std::string(FACTOR_DIGITS_MAX - 5, '9');
    ASSERT_EQ(factor_list_add(&found, d.c_str()), 1);
  }
  std::string aid(ASSIGNMENT_ID_MAX, '\x01'), name(WORKFILE_NAME_MAX, '\x02');
  std::string kernel(40, '"');
  range_result r = {4294967291u,    94,     95,          1000,         1,
                    kernel.c_str(), &found, aid.c_str(), name.c_str(), name.c_str()};
  os_identity os;
  memset(os.os, '\x03', sizeof os.os - 1);
  os.os[sizeof os.os - 1] = '\0';
  memset(os.architecture, '\x04', sizeof os.architecture - 1);
  os.architecture[sizeof os.architecture - 1] = '\0';
  char line[RESULTS_JSON_LINE_MAX];
  int length =
      format_results_json_for(line, sizeof line, &r, "2024-05-01 12:34:56", VERSION_STRING, &os);
  EXPECT_LT(length, RESULTS_JSON_LINE_MAX);
  nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["factors"].size(), (size_t)FACTOR_LIST_MAX);
  EXPECT_EQ(j["aid"], aid);
  EXPECT_EQ(j["program"]["kernel"], kernel);
  EXPECT_EQ(j["os"]["os"], std::string(OS_IDENTITY_TEXT_MAX - 1, '\x03'));
  EXPECT_EQ(j["os"]["architecture"], std::string(OS_IDENTITY_TEXT_MAX - 1, '\x04'));
}

TEST(FactorList, AscendingByValueAndEachOnce) {
  factor_list list;
  factor_list_clear(&list);
  EXPECT_EQ(factor_list_add(&list, "176282911559"), 1);
  EXPECT_EQ(factor_list_add(&list, "162362681647"), 1);
  EXPECT_EQ(factor_list_add(&list, "999"), 1);  // shorter is smaller, though "9" > "1"
  EXPECT_EQ(factor_list_add(&list, "162362681647"), 0);
  EXPECT_EQ(factor_list_add(&list, "1000"), 1);
  EXPECT_EQ(decimals_of(list),
            (std::vector<std::string>{"999", "1000", "162362681647", "176282911559"}));
  EXPECT_EQ(list.unsaved, 1);
  for (const char *bad : {"", "0", "012", "12a", "-5", " 5", "123456789012345678901234567890"}) {
    EXPECT_EQ(factor_list_add(&list, bad), -1) << bad;
  }
  EXPECT_EQ(factor_list_add(&list, "99999999999999999999999999999"), 1);  // 29 digits
  EXPECT_EQ(list.count, 5);
}

TEST(FactorList, FullListKeepsTheSmallest) {
  factor_list list;
  factor_list_clear(&list);
  for (int i = 0; i < FACTOR_LIST_MAX; i++) {
    ASSERT_EQ(factor_list_add(&list, std::to_string(1000 + 2 * i).c_str()), 1);
  }
  const std::string largest = std::to_string(1000 + 2 * (FACTOR_LIST_MAX - 1));
  EXPECT_EQ(factor_list_add(&list, "99999"), 0);
  EXPECT_EQ(list.count, FACTOR_LIST_MAX);
  EXPECT_EQ(list.decimal[FACTOR_LIST_MAX - 1], largest);
  EXPECT_EQ(factor_list_add(&list, "1001"), 1);
  EXPECT_EQ(list.count, FACTOR_LIST_MAX);
  EXPECT_STREQ(list.decimal[0], "1000");
  EXPECT_STREQ(list.decimal[1], "1001");
  EXPECT_STREQ(list.decimal[2], "1002");
  EXPECT_EQ(list.decimal[FACTOR_LIST_MAX - 1], std::to_string(1000 + 2 * (FACTOR_LIST_MAX - 2)));
}

TEST(CheckpointFactors, ExampleTextIsWhatSaveWrites) {
  ScratchDir dir;
  const std::string example = "60000991 37 38 2\n162362681647\n176282911559\nB14F5A38\n";
  factor_list list = list_of({"176282911559", "162362681647"});
  ASSERT_EQ(save_checkpoint_factors(60000991, 37, 38, &list), 0);
  EXPECT_EQ(read_file("M60000991.ckp.factors"), example);
  EXPECT_FALSE(file_exists("M60000991.ckp.factors.new"));
  factor_list back;
  EXPECT_EQ(load_checkpoint_factors(60000991, 37, 38, &back), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(decimals_of(back), decimals_of(list));
  EXPECT_EQ(back.unsaved, 0);
  // The CRC is the checkpoint's: the text before it, sealed.
  const std::string body = "60000991 37 38 2\n162362681647\n176282911559\n";
  char crc[16];
  snprintf(crc, sizeof crc, "%08X\n", checkpoint_crc32(body.c_str(), (int)body.size()));
  EXPECT_EQ(body + crc, example);

  remove_checkpoint_factors(60000991);
  EXPECT_FALSE(file_exists("M60000991.ckp.factors"));
  EXPECT_EQ(load_checkpoint_factors(60000991, 37, 38, &back), CHECKPOINT_FACTORS_MISSING);
  EXPECT_EQ(capture_stdout([] { remove_checkpoint_factors(60000991); }), "");  // gone: no error
}

// Anything but exactly what save_checkpoint_factors writes for this range is
// damaged, and leaves the list empty.
TEST(CheckpointFactors, CorruptionsAndOtherRangesAreDamaged) {
  const std::string good = side_file_text(60000991, 37, 38, {"162362681647", "176282911559"});
  auto sealed = [](const std::string &body) {
    char crc[16];
    snprintf(crc, sizeof crc, "%08X\n", checkpoint_crc32(body.c_str(), (int)body.size()));
    return body + crc;
  };
  const struct {
    const char *name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"digit_changed", "60000991 37 38 2\n162362681648\n176282911559\nB14F5A38\n"},
      {"crc_changed", "60000991 37 38 2\n162362681647\n176282911559\nB14F5A39\n"},
      {"crc_lower_case", "60000991 37 38 2\n162362681647\n176282911559\nb14f5a38\n"},
      {"no_last_line_end", good.substr(0, good.size() - 1)},
      {"crlf", sealed("60000991 37 38 2\r\n162362681647\r\n176282911559\r\n")},
      {"text_after", good + "x\n"},
      {"nul_inside", std::string("60000991 37 38 1\n1623626\0"
                                 "81647\n",
                                 31) +
                         "00000000\n"},
      {"other_range", side_file_text(60000991, 36, 37, {"162362681647", "176282911559"})},
      {"other_exponent", side_file_text(60003037, 37, 38, {"162362681647", "176282911559"})},
      {"count_too_high", sealed("60000991 37 38 3\n162362681647\n176282911559\n")},
      {"count_too_low", sealed("60000991 37 38 1\n162362681647\n176282911559\n")},
      {"descending", sealed("60000991 37 38 2\n176282911559\n162362681647\n")},
      {"twice", sealed("60000991 37 38 2\n162362681647\n162362681647\n")},
      {"leading_zero", sealed("60000991 37 38 1\n0162362681647\n")},
      {"plus_sign", sealed("+60000991 37 38 1\n162362681647\n")},
      {"negative_count", sealed("60000991 37 38 -1\n")},
      {"huge_count", sealed("60000991 37 38 100000\n162362681647\n")},
      {"too_long", sealed("60000991 37 38 1\n" + std::string(20000, '1') + "\n")},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("M60000991.ckp.factors", c.content);
    factor_list list = list_of({"5"});
    std::string out;
    int result = -1;
    out = capture_stdout([&] { result = load_checkpoint_factors(60000991, 37, 38, &list); });
    EXPECT_EQ(result, CHECKPOINT_FACTORS_DAMAGED) << c.name;
    EXPECT_EQ(list.count, 0) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
  // The good file of each range loads for that range only.
  ScratchDir dir;
  write_file("M60000991.ckp.factors", good);
  factor_list list;
  EXPECT_EQ(load_checkpoint_factors(60000991, 37, 38, &list), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(load_checkpoint_factors(60000991, 37, 39, &list), CHECKPOINT_FACTORS_DAMAGED);
}

TEST(CheckpointFactors, NotARegularFileIsDamagedAndNeverBlocks) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo("M60000991.ckp.factors", 0644), 0);
  factor_list list;
  int result = -1;
  std::string out =
      capture_stdout([&] { result = load_checkpoint_factors(60000991, 37, 38, &list); });
  EXPECT_EQ(result, CHECKPOINT_FACTORS_DAMAGED);
  EXPECT_EQ(out, "ERROR: \"M60000991.ckp.factors\" is not a regular file\n");
}

TEST(CheckpointFactors, LinkAtTheTemporaryNameIsReplacedNotFollowed) {
  ScratchDir dir;
  write_file("victim.txt", "precious\n");
  ASSERT_EQ(symlink("victim.txt", "M60000991.ckp.factors.new"), 0);
  factor_list list = list_of({"162362681647"});
  EXPECT_EQ(save_checkpoint_factors(60000991, 37, 38, &list), 0);
  EXPECT_EQ(read_file("victim.txt"), "precious\n");
  EXPECT_EQ(read_file("M60000991.ckp.factors"), side_file_text(60000991, 37, 38, {"162362681647"}));
  struct stat info;
  EXPECT_NE(lstat("M60000991.ckp.factors.new", &info), 0);
}

TEST(CheckpointFactors, FailedWriteKeepsTheOldFile) {
  ScratchDir dir;
  factor_list one = list_of({"162362681647"}), two = list_of({"162362681647", "176282911559"});
  ASSERT_EQ(save_checkpoint_factors(60000991, 37, 38, &one), 0);
  // A temporary name that cannot be cleared for the new file.
  ASSERT_EQ(mkdir("M60000991.ckp.factors.new", 0755), 0);
  write_file("M60000991.ckp.factors.new/keep", "x");
  EXPECT_EQ(save_checkpoint_factors(60000991, 37, 38, &two), 1);
  EXPECT_EQ(read_file("M60000991.ckp.factors"), side_file_text(60000991, 37, 38, {"162362681647"}));
}

// A process killed at any moment of rewriting the side file leaves one that
// it wrote whole, old or new.
TEST(CheckpointFactors, SurvivesAKillAtAnyMoment) {
  ScratchDir dir;
  std::mt19937 rng(77);
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    if (pid == 0) {
      factor_list list;
      factor_list_clear(&list);
      factor_list_add(&list, std::to_string(1000 + round).c_str());
      for (int i = 0;; i = (i + 1) % 50) {
        factor_list_add(&list, std::to_string(5000 + i).c_str());
        save_checkpoint_factors(1000003, 60, 61, &list);
      }
    }
    factor_list list;
    for (int i = 0; i < 100000; i++) {
      if (load_checkpoint_factors(1000003, 60, 61, &list) == CHECKPOINT_FACTORS_LOADED &&
          list.count > 0 && strcmp(list.decimal[0], std::to_string(1000 + round).c_str()) == 0) {
        break;
      }
      usleep(50);
    }
    usleep(rng() % 20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(load_checkpoint_factors(1000003, 60, 61, &list), CHECKPOINT_FACTORS_LOADED)
        << "round " << round;
    EXPECT_STREQ(list.decimal[0], std::to_string(1000 + round).c_str());
  }
}

// The keys of results.json.txt. A missing line of any of them is quiet, so
// that settings files written before them give no new warnings.
TEST(JsonSettings, NamesAndTheSwitch) {
  const std::string name50(50, 'n'), name51(51, 'n');
  const std::string too_long = " in tovrik.ini is longer than 50 characters, it is left out\n";
  const std::string not_one = " in tovrik.ini is more than one word, it is left out\n";
  const struct {
    std::string lines;
    int json;
    std::string user, computer;
    std::string user_warning, computer_warning;
  } cases[] = {
      {"", 1, "", "", "", ""},
      {"V5UserID=anna\nComputerID=attic\n", 1, "anna", "attic", "", ""},
      {"V5UserID= anna  # me\r\nComputerID=\tattic\n", 1, "anna", "attic", "", ""},
      {"V5UserID=\nComputerID=\n", 1, "", "", "", ""},
      {"V5UserID=an\"na\\\x01\xc3\xa9\n", 1, "an\"na\\\x01\xc3\xa9", "", "", ""},
      {"V5UserID=" + name50 + "\n", 1, name50, "", "", ""},
      {"V5UserID=" + name51 + "\nComputerID=attic\n", 1, "", "attic",
       "WARNING: V5UserID" + too_long, ""},
      {"ComputerID=" + name51 + "\n", 1, "", "", "", "WARNING: ComputerID" + too_long},
      // The first word alone would name someone else as well.
      {"V5UserID=anna smith\nComputerID=attic\n", 1, "", "attic", "WARNING: V5UserID" + not_one,
       ""},
      {"ComputerID=attic 2\n", 1, "", "", "", "WARNING: ComputerID" + not_one},
      {"V5UserID=anna" + std::string(100, ' ') + "smith\n", 1, "", "",
       "WARNING: V5UserID" + not_one, ""},
      {"V5UserID=" + name51 + " x\n", 1, "", "", "WARNING: V5UserID" + too_long, ""},
      // A name that a piece of 99 characters ends in is read whole; a
      // comment alone is no name.
      {"V5UserID=" + std::string(45, ' ') + name50 + "\n", 1, name50, "", "", ""},
      {"V5UserID= # not yet\nComputerID=attic\t# the old one\n", 1, "", "attic", "", ""},
      // The first line of the key counts, as for every key.
      {"V5UserID=anna\nV5UserID=bert\n", 1, "anna", "", "", ""},
      {"v5userid=anna\n", 1, "", "", "", ""},
      {"JSONResults=0\n", 0, "", "", "", ""},
      {"JSONResults=1\n", 1, "", "", "", ""},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("tovrik.ini", c.lines);
    settings m;
    memset(&m, 0x55, sizeof m);
    std::string out = capture_stdout([&] { read_settings(&m); });
    std::string tail = "  JSONResults               " +
                       std::string(c.json ? "enabled" : "disabled") + "\n" + c.user_warning +
                       "  V5UserID                  " + (c.user.empty() ? "(not set)" : c.user) +
                       "\n" + c.computer_warning + "  ComputerID                " +
                       (c.computer.empty() ? "(not set)" : c.computer) + "\n";
    // After the eleven older keys (each warning, as the file lacks them),
    // before the build's own keys.
    size_t at = out.find("  AllowSleep                no\n");
    ASSERT_NE(at, std::string::npos) << out;
    at += strlen("  AllowSleep                no\n");
    EXPECT_EQ(out.substr(at, tail.size()), tail) << c.lines;
    EXPECT_EQ(out.find("JSONResults from"), std::string::npos) << c.lines;
    EXPECT_EQ(m.json_results, c.json) << c.lines;
    EXPECT_EQ(std::string(m.v5_user_id), c.user) << c.lines;
    EXPECT_EQ(std::string(m.computer_id), c.computer) << c.lines;
  }
}

// The identifier is that of the line get_next_assignment takes, and the
// numbers are read as before.
TEST(AssignmentIdFromTheWorkFile, OfTheLineTaken) {
  const struct {
    std::string file;
    unsigned int exp;
    std::string id;
  } cases[] = {
      {"Factor=0123456789ABCDEF0123456789ABCDEF,60003037,31,32\n", 60003037,
       "0123456789ABCDEF0123456789ABCDEF"},
      {"Factor=60003037,31,32\n", 60003037, ""},
      {"Factor=,60003037,31,32\n", 60003037, ""},
      {"factor=N/A,60003037,31,32\r\n", 60003037, "N/A"},
      {"\xEF\xBB\xBF"
       "Factor=bom,60003037,31,32\n",
       60003037, "bom"},
      // A line that is not taken gives nothing of its identifier.
      {"Factor=first,1000,31,32\nFactor=second,60003037,31,32\n", 60003037, "second"},
      {"Factor=first,60003037,31,3x\nFactor=60000991,37,38\n", 60000991, ""},
      {"Factor=a \"b\"\\c\td,60003037,31,32\n", 60003037, "a \"b\"\\c\td"},
      // A NUL byte ends the identifier; the rewrite finds the line by the
      // same cut one.
      {std::string("Factor=AB\0C,60003037,31,32\n", 27), 60003037, "AB"},
      // The longest a 99-character line allows.
      {"Factor=" + std::string(77, 'x') + ",60003037,31,32\n", 60003037, std::string(77, 'x')},
  };
  for (const auto &c : cases) {
    ScratchDir dir;
    write_file("worktodo.ini", c.file);
    unsigned int exp = 0;
    int lo = 0, hi = 0;
    char id[ASSIGNMENT_ID_MAX + 1];
    memset(id, 'z', sizeof id);
    int result = -1;
    std::string out = capture_stdout(
        [&] { result = get_next_assignment_id("worktodo.ini", &exp, &lo, &hi, id); });
    ASSERT_EQ(result, ASSIGNMENT_FOUND) << c.file;
    EXPECT_EQ(exp, c.exp) << c.file;
    EXPECT_EQ(std::string(id), c.id) << c.file;
    // get_next_assignment reads the same, and prints the same.
    unsigned int exp2 = 0;
    int lo2 = 0, hi2 = 0;
    std::string out2 =
        capture_stdout([&] { get_next_assignment("worktodo.ini", &exp2, &lo2, &hi2); });
    EXPECT_EQ(out2, out);
    EXPECT_EQ(exp2, exp);
    EXPECT_EQ(lo2, lo);
    EXPECT_EQ(hi2, hi);
    EXPECT_EQ(read_file("worktodo.ini"), c.file);  // reading changes nothing
  }
}

namespace {

std::vector<std::string> ids_seen;

tf_outcome id_recording_tf(const tf_request *r, tf_context *) {
  ids_seen.push_back(r->assignment_id);
  return tf_done(0);
}

int no_modify(const char *, const char *, unsigned int, int, int, int) { return 0; }

int remove_first_line(const char *filename, const char *, unsigned int, int, int, int) {
  std::string text = read_file(filename);
  write_file(filename, text.substr(text.find('\n') + 1));
  return 0;
}

}  // namespace

class AssignmentLoopId : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sieve_setup(), 0); }
  static void TearDownTestSuite() { sieve_release(); }
};

TEST_F(AssignmentLoopId, EachAssignmentRunsWithItsOwnIdentifier) {
  ScratchDir dir;
  write_file("worktodo.ini",
             "Factor=ABCDEF0123456789ABCDEF0123456789,60003037,31,32\n"
             "Factor=60000991,37,38\n"
             "Factor=N/A,60005531,33,34\n");
  test_run m;
  m.config.stages = 1;
  m.config.sieve_primes = 25000;
  m.depth.primes = 25000;
  strcpy(m.config.workfile, "worktodo.ini");
  const stage_ops ops = {id_recording_tf, remove_first_line};
  cmdline_options options = {0, 1, RUN_NORMAL, 0, 0, 0};
  ids_seen.clear();
  capture_stdout([&] { assignment_loop(&ops, m.context(), &options); });
  EXPECT_EQ(ids_seen, (std::vector<std::string>{"ABCDEF0123456789ABCDEF0123456789", "", "N/A"}));

  // -tf has none, whatever the run before had.
  const stage_ops once = {id_recording_tf, no_modify};
  cmdline_options tf_options = {0, 0, RUN_NORMAL, 60003037, 31, 32};
  ids_seen.clear();
  capture_stdout([&] { assignment_loop(&once, m.context(), &tf_options); });
  EXPECT_EQ(ids_seen, (std::vector<std::string>{""}));
}

namespace {

// A range's reports through the sink of a run, as tf makes them.
struct sink_stuff {
  test_run run;
  range_state range;
  const char *aid = "0123456789ABCDEF0123456789ABCDEF";
  sink_stuff(run_mode mode, int json) : run(mode) {
    run.config.stop_after_factor = 1;
    run.config.json_results = json;
    strcpy(run.config.v5_user_id, "anna");
    range_state_init(&range);
  }
  // Each range starts with a state of its own.
  void start() { range_state_init(&range); }
  void factor(unsigned int exp, unsigned int slot, const char *decimal) {
    const report_sink sink = run.sink();
    report_factor(&sink, &range, exp, slot, decimal);
  }
  void summary(unsigned int exp, int lo, int hi, int factors, const char *kernel) {
    const report_sink sink = run.sink();
    range_result r = {exp,
                      lo,
                      hi,
                      factors,
                      run.config.stop_after_factor >= 2,
                      kernel,
                      &range.found,
                      aid,
                      run.config.v5_user_id,
                      run.config.computer_id};
    write_range_summary(&sink, &range, &r);
  }
};

}  // namespace

// The sink: a normal run's range goes to both files, the factors it was
// given in the list; the self-tests and JSONResults=0 write no JSON line.
TEST(JsonSink, SecondWriterOfTheRange) {
  ScratchDir dir;
  sink_stuff m(RUN_NORMAL, 1);
  m.start();
  time_t before = time(nullptr);
  std::string out = capture_stdout([&] {
    m.factor(60000991, 0, "176282911559");
    m.factor(60000991, 1, "162362681647");
    m.summary(60000991, 37, 38, 2, "75bit_mul32");
  });
  time_t after = time(nullptr);
  const std::string summary =
      "found 2 factor(s) for M60000991 from 2^37 to 2^38 [tovrik " VERSION_STRING " 75bit_mul32]\n";
  // The console and results.txt as they always were.
  EXPECT_EQ(out,
            "Result[00]: M60000991 has a factor: 176282911559\n"
            "Result[01]: M60000991 has a factor: 162362681647\n" +
                summary);
  EXPECT_EQ(
      read_file("results.txt"),
      "M60000991 has a factor: 176282911559\nM60000991 has a factor: 162362681647\n" + summary);
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  check_json_line(lines[0],
                  {60000991,
                   37,
                   38,
                   true,
                   true,
                   {"162362681647", "176282911559"},
                   "75bit_mul32",
                   "0123456789ABCDEF0123456789ABCDEF",
                   "anna",
                   ""},
                  before, after);
  EXPECT_EQ(m.range.record_error, 0);

  // A new run starts with an empty list.
  m.start();
  capture_stdout([&] { m.summary(60000991, 38, 39, 0, "75bit_mul32"); });
  lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 2u);
  check_json_line(lines[1],
                  {60000991,
                   38,
                   39,
                   false,
                   true,
                   {},
                   "75bit_mul32",
                   "0123456789ABCDEF0123456789ABCDEF",
                   "anna",
                   ""},
                  before, time(nullptr));

  for (run_mode mode : {RUN_SELFTEST_SHORT, RUN_SELFTEST_FULL}) {
    ScratchDir quiet;
    sink_stuff s(mode, 1);
    s.start();
    capture_stdout([&] {
      s.factor(60000991, 0, "162362681647");
      s.summary(60000991, 37, 38, 1, "75bit_mul32");
    });
    EXPECT_FALSE(file_exists("results.json.txt")) << mode;
    EXPECT_EQ(s.range.found.count, 0) << "a self-test's factors are no range's";
  }
  ScratchDir off;
  sink_stuff o(RUN_NORMAL, 0);
  o.start();
  out = capture_stdout([&] {
    o.factor(60000991, 0, "162362681647");
    o.summary(60000991, 37, 38, 1, "75bit_mul32");
  });
  EXPECT_FALSE(file_exists("results.json.txt"));
  EXPECT_EQ(read_file("results.txt"),
            "M60000991 has a factor: 162362681647\nfound 1 factor(s) for M60000991 from 2^37 to "
            "2^38 [tovrik " VERSION_STRING " 75bit_mul32]\n");
}

// A JSON line that cannot be written is a result not recorded, as for
// results.txt; a summary that results.txt did not take is not given to the
// JSON file either, so the range, done again, is there once.
TEST(JsonSink, UnwritableFilesAreRecordErrors) {
  {
    ScratchDir dir;
    ASSERT_EQ(mkdir("results.json.txt", 0755), 0);
    sink_stuff m(RUN_NORMAL, 1);
    m.start();
    std::string out = capture_stdout([&] { m.summary(60003037, 32, 33, 0, "75bit_mul32"); });
    EXPECT_EQ(m.range.record_error, EISDIR);
    EXPECT_STREQ(m.range.record_error_file, "results.json.txt");
    std::regex warning(
        "WARNING: can't write to \"results\\.json\\.txt\", this line is not recorded there: "
        "(\\{.*\\})\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, warning)) << out;
    check_json_line(match[1],
                    {60003037,
                     32,
                     33,
                     false,
                     true,
                     {},
                     "75bit_mul32",
                     "0123456789ABCDEF0123456789ABCDEF",
                     "anna",
                     ""},
                    time(nullptr) - 5, time(nullptr));
    EXPECT_NE(read_file("results.txt").find("no factor for M60003037 from 2^32 to 2^33"),
              std::string::npos);
  }
  {
    ScratchDir dir;
    ASSERT_EQ(mkdir("results.txt", 0755), 0);
    sink_stuff m(RUN_NORMAL, 1);
    m.start();
    capture_stdout([&] { m.summary(60003037, 32, 33, 0, "75bit_mul32"); });
    EXPECT_EQ(m.range.record_error, EISDIR);
    EXPECT_STREQ(m.range.record_error_file, "results.txt");
    EXPECT_FALSE(file_exists("results.json.txt"));
  }
}

// Real runs of tf in this process on M60003037 from 2^31 to 2^32, whose two
// factors 2880145777 (k = 24) and 3240163999 (k = 27) lie in classes 24 and
// 27, and on M60000991 from 2^36 to 2^37, which has none.
class TfJson {
 public:
  static test_run m;
  static std::string aid;
  static int setup_result;
  static void set_up_suite() {
    ScratchDir dir;
    write_file("tovrik.ini", "GridSize=0\n");
    setup_result = m.set_up_device();
  }
  static void tear_down_suite() {
    if (setup_result == 0) pipeline_release(&m.pipeline);
  }
  static void set_up() {
#ifndef TOVRIK_CPU_BUILD
    // The GPU build runs these only where there is a device to run on.
    if (setup_result != 0) GTEST_SKIP() << "no usable CUDA device for real runs of tf";
#endif
    ASSERT_EQ(setup_result, 0);
    m.mode = RUN_NORMAL;
    m.config.checkpoints = 1;
    m.config.stop_after_factor = 1;
    m.config.json_results = 1;
    m.config.print_mode = 0;
    m.config.sieve_primes = 25000;
    m.config.sieve_primes_adjust = 0;
    m.depth = {25000, PRIME_TABLE_SIZE, 0};
    aid = "";
    m.config.v5_user_id[0] = '\0';
    m.config.computer_id[0] = '\0';
  }

  struct run {
    tf_outcome outcome;
    std::string out;
    time_t before, after;
  };
  static run tf_range(unsigned int exp = kExp, int lo = 31, int hi = 32) {
    run r;
    m.depth.upper_limit = sieve_primes_limit(exp);
    const tf_request request = {exp, lo, hi, KERNEL_AUTO, 0, aid.c_str(), false};
    r.before = time(nullptr);
    r.out = capture_stdout([&] { r.outcome = tf(&request, m.context()); });
    r.after = time(nullptr);
    return r;
  }
  // The kernel tf chose, as it says.
  static std::string kernel_of(const std::string &out) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("Using GPU kernel \"([^\"]+)\"\n"))) return "";
    return match[1];
  }
  static constexpr unsigned int kExp = 60003037;
};

test_run TfJson::m;
std::string TfJson::aid;
int TfJson::setup_result = -1;

const char kFirst[] = "2880145777", kSecond[] = "3240163999";

class TfJsonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { TfJson::set_up_suite(); }
  static void TearDownTestSuite() { TfJson::tear_down_suite(); }
  void SetUp() override { TfJson::set_up(); }
};

// One way a run can go from its start, and its line.
struct FreshCase {
  const char *name;
  int checkpoints, stop_after_factor, json;
  unsigned int exp;
  int lo, hi;
  const char *aid;
  bool found, complete;
  std::vector<std::string> factors;
};

void PrintTo(const FreshCase &c, std::ostream *os) { *os << c.name; }

class TfJsonFresh : public TfJsonTest, public testing::WithParamInterface<FreshCase> {};

// Every run leaves results.txt as it always was, and neither checkpoint
// nor side file behind.
TEST_P(TfJsonFresh, LineOfTheRange) {
  const FreshCase &c = GetParam();
  ScratchDir dir;
  TfJson::m.config.checkpoints = c.checkpoints;
  TfJson::m.config.stop_after_factor = c.stop_after_factor;
  TfJson::m.config.json_results = c.json;
  TfJson::aid = c.aid;
  strcpy(TfJson::m.config.v5_user_id, "anna");
  strcpy(TfJson::m.config.computer_id, "attic");
  TfJson::run r = TfJson::tf_range(c.exp, c.lo, c.hi);
  EXPECT_EQ(r.outcome.end, TF_DONE) << r.out;
  EXPECT_EQ(r.outcome.factors, (int)c.factors.size()) << r.out;
  std::string kernel = TfJson::kernel_of(r.out);
  ASSERT_NE(kernel, "");
  std::string results;
  for (const std::string &f : c.factors) {
    results += "M" + std::to_string(c.exp) + " has a factor: " + f + "\n";
  }
  char summary[256];
  format_range_summary(summary, sizeof summary, c.stop_after_factor, c.exp, c.lo, c.hi,
                       (int)c.factors.size(), kernel.c_str());
  EXPECT_EQ(read_file("results.txt"), results + summary);
  const std::string name = "M" + std::to_string(c.exp) + ".ckp";
  EXPECT_FALSE(file_exists(name));
  EXPECT_FALSE(file_exists(name + ".factors"));
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  if (!c.json) {
    EXPECT_FALSE(file_exists("results.json.txt"));
    return;
  }
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  std::string aid = assignment_id_given(c.aid) ? c.aid : "";
  check_json_line(lines[0],
                  {c.exp, c.lo, c.hi, c.found, c.complete, c.factors, kernel, aid, "anna", "attic"},
                  r.before, r.after);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TfJsonFresh,
    testing::Values(
        FreshCase{"both_factors",
                  1,
                  1,
                  1,
                  60003037,
                  31,
                  32,
                  "0123456789ABCDEF0123456789ABCDEF",
                  true,
                  true,
                  {kFirst, kSecond}},
        FreshCase{
            "without_checkpoints", 0, 1, 1, 60003037, 31, 32, "", true, true, {kFirst, kSecond}},
        FreshCase{"stop_after_the_factors_class",
                  1,
                  2,
                  1,
                  60003037,
                  31,
                  32,
                  "N/A",
                  true,
                  false,
                  {kFirst}},
        FreshCase{"no_factor", 1, 1, 1, 60000991, 36, 37, "0", false, true, {}},
        FreshCase{"no_factor_stop_after_class", 1, 2, 1, 60000991, 36, 37, "", false, true, {}},
        FreshCase{"json_off", 1, 1, 0, 60003037, 31, 32, "", true, true, {kFirst, kSecond}}),
    case_name<FreshCase>);

// A prepared checkpoint and side file, and what the resumed run says.
enum side_file_kind { NO_SIDE_FILE, SIDE_FILE, SIDE_FILE_OF_31_33, SIDE_FILE_BAD_CRC };
struct ResumeCase {
  const char *name;
  int cls, stored;
  side_file_kind kind;
  std::vector<std::string> side_factors;
  std::string warning;  // the whole line; "" for none
  std::vector<std::string> listed;
  std::vector<std::string> found_again;  // factor lines of the classes run
};

void PrintTo(const ResumeCase &c, std::ostream *os) { *os << c.name; }

class TfJsonResumed : public TfJsonTest, public testing::WithParamInterface<ResumeCase> {};

// The line lists the factors from before the restart and after it,
// ascending and each once; a side file that cannot be used is a WARNING
// when the checkpoint counts factors, and the line lists what is known.
TEST_P(TfJsonResumed, LineListsTheFactorsOfBothRuns) {
  const ResumeCase &c = GetParam();
  const unsigned int exp = TfJson::kExp;
  ScratchDir dir;
  TfJson::aid = "ABCDEF0123456789ABCDEF0123456789";
  save_checkpoint(exp, 31, 32, c.cls, c.stored);
  std::string side =
      side_file_text(exp, 31, c.kind == SIDE_FILE_OF_31_33 ? 33 : 32, c.side_factors);
  if (c.kind == SIDE_FILE_BAD_CRC) side[side.size() - 2] = side[side.size() - 2] == '0' ? '1' : '0';
  if (c.kind != NO_SIDE_FILE) write_file("M60003037.ckp.factors", side);

  TfJson::run r = TfJson::tf_range();
  EXPECT_EQ(r.outcome.end, TF_DONE) << r.out;
  EXPECT_EQ(r.outcome.factors, 2) << r.out;
  std::string kernel = TfJson::kernel_of(r.out);
  const std::string resumed =
      "\nfound a valid checkpoint file!\n  last finished class was: " + std::to_string(c.cls) +
      "\n  found " + std::to_string(c.stored) + " factor(s) already\n\n";
  size_t at = r.out.find(resumed);
  ASSERT_NE(at, std::string::npos) << r.out;
  if (!c.warning.empty()) {
    // Right after the checkpoint's lines, and the only one.
    EXPECT_EQ(r.out.find(c.warning), at + resumed.size()) << r.out;
    EXPECT_EQ(r.out.find("WARNING", at + resumed.size() + 1), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  }
  std::string results;
  for (const std::string &f : c.found_again) results += "M60003037 has a factor: " + f + "\n";
  char summary[256];
  format_range_summary(summary, sizeof summary, 1, exp, 31, 32, 2, kernel.c_str());
  EXPECT_EQ(read_file("results.txt"), results + summary);
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  check_json_line(
      lines[0],
      {exp, 31, 32, true, true, c.listed, kernel, "ABCDEF0123456789ABCDEF0123456789", "", ""},
      r.before, r.after);
  EXPECT_FALSE(file_exists("M60003037.ckp"));
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
}

// The warning of a side file that is `what` ("missing", "damaged") beside a
// checkpoint that counts `stored` factors.
std::string unusable_side_file(const char *what, int stored) {
  return "WARNING: \"M60003037.ckp.factors\" is " + std::string(what) + ": the " +
         std::to_string(stored) +
         " factor(s) found before the restart are in \"results.txt\" but not listed in "
         "\"results.json.txt\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, TfJsonResumed,
    testing::Values(
        ResumeCase{
            "first_factor_before", 25, 1, SIDE_FILE, {kFirst}, "", {kFirst, kSecond}, {kSecond}},
        ResumeCase{"side_file_missing",
                   25,
                   1,
                   NO_SIDE_FILE,
                   {},
                   unusable_side_file("missing", 1),
                   {kSecond},
                   {kSecond}},
        ResumeCase{"side_file_damaged",
                   25,
                   1,
                   SIDE_FILE_BAD_CRC,
                   {kFirst},
                   unusable_side_file("damaged", 1),
                   {kSecond},
                   {kSecond}},
        ResumeCase{"side_file_of_another_range",
                   25,
                   1,
                   SIDE_FILE_OF_31_33,
                   {kFirst},
                   unusable_side_file("damaged", 1),
                   {kSecond},
                   {kSecond}},
        // Written before the checkpoint of class 27, which the crash then
        // took: class 27 runs again and finds its factor once more, whose
        // line results.txt has already (the side file lists it).
        ResumeCase{"side_file_ahead_of_the_checkpoint",
                   25,
                   1,
                   SIDE_FILE,
                   {kFirst, kSecond},
                   "",
                   {kFirst, kSecond},
                   {}},
        ResumeCase{"checkpoint_before_both",
                   20,
                   0,
                   NO_SIDE_FILE,
                   {},
                   "",
                   {kFirst, kSecond},
                   {kFirst, kSecond}},
        // A damaged side file beside a checkpoint that counts nothing loses
        // nothing: no warning.
        ResumeCase{"stale_side_file_counted_nothing",
                   20,
                   0,
                   SIDE_FILE_BAD_CRC,
                   {kFirst},
                   "",
                   {kFirst, kSecond},
                   {kFirst, kSecond}},
        ResumeCase{"both_before", 30, 2, SIDE_FILE, {kFirst, kSecond}, "", {kFirst, kSecond}, {}},
        ResumeCase{"both_before_side_file_missing",
                   30,
                   2,
                   NO_SIDE_FILE,
                   {},
                   unusable_side_file("missing", 2),
                   {},
                   {}},
        // An older side file than its checkpoint: it lacks the second factor.
        ResumeCase{"side_file_lists_fewer",
                   30,
                   2,
                   SIDE_FILE,
                   {kFirst},
                   "WARNING: \"M60003037.ckp.factors\" lists 1 of the 2 factor(s) found before "
                   "the restart: the other 1 are in \"results.txt\" but not listed in "
                   "\"results.json.txt\"\n",
                   {kFirst},
                   {}}),
    case_name<ResumeCase>);

// With JSONResults=0 a side file that cannot be used loses nothing that is
// written, so it draws no warning.
TEST_F(TfJsonTest, NoWarningWithoutJsonResults) {
  ScratchDir dir;
  TfJson::m.config.json_results = 0;
  save_checkpoint(TfJson::kExp, 31, 32, 25, 1);
  TfJson::run r = TfJson::tf_range();
  EXPECT_EQ(r.outcome.end, TF_DONE);
  EXPECT_EQ(r.outcome.factors, 2);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_FALSE(file_exists("results.json.txt"));
}

// The JSON line cannot be written: the range is not done, its checkpoint and
// side file stay, and the next run, which runs no class again, lists the
// factors it found before from the side file.
TEST_F(TfJsonTest, UnwritableJsonKeepsTheRangeAndItsFactors) {
  const unsigned int exp = TfJson::kExp;
  ScratchDir dir;
  ASSERT_EQ(mkdir("results.json.txt", 0755), 0);
  TfJson::run r = TfJson::tf_range();
  EXPECT_EQ(r.outcome.end, TF_NOT_RECORDED) << r.out;
  EXPECT_EQ(r.outcome.record_error, EISDIR);
  EXPECT_STREQ(r.outcome.record_error_file, "results.json.txt");
  EXPECT_NE(r.out.find("WARNING: can't write to \"results.json.txt\", this line is not recorded "
                       "there: {\"exponent\": 60003037,"),
            std::string::npos)
      << r.out;
  int cls = -1, stored = -1;
  ASSERT_EQ(load_checkpoint(exp, 31, 32, &cls, &stored), 1);
  EXPECT_EQ(stored, 2);
  // The side file's record: the class loop ended, results.txt has the
  // summary, and the JSON line was under way.
  factor_list list;
  range_record record;
  ASSERT_EQ(load_checkpoint_record(exp, 31, 32, &list, &record), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(decimals_of(list), (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(record.ended, 1);
  EXPECT_EQ(record.summaries, 1);
  EXPECT_EQ(range_record_has_summary(&record, "results.txt"), 1);
  EXPECT_EQ(record.pending, 1);
  EXPECT_STREQ(record.pending_file, "results.json.txt");
  const std::string results = read_file("results.txt");

  ASSERT_EQ(rmdir("results.json.txt"), 0);
  strcpy(TfJson::m.config.computer_id, "attic");
  TfJson::run again = TfJson::tf_range();
  EXPECT_EQ(again.outcome.end, TF_DONE) << again.out;
  EXPECT_EQ(again.outcome.factors, 2) << again.out;
  EXPECT_EQ(again.out.find("/4620 |"), std::string::npos) << "a class ran again";
  // results.txt took everything the first time: nothing of it twice.
  EXPECT_EQ(read_file("results.txt"), results);
  char summary[256];
  format_range_summary(summary, sizeof summary, 1, exp, 31, 32, 2,
                       TfJson::kernel_of(r.out).c_str());
  EXPECT_EQ(results, std::string("M60003037 has a factor: ") + kFirst +
                         "\nM60003037 has a factor: " + kSecond + "\n" + summary);
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  check_json_line(
      lines[0],
      {exp, 31, 32, true, true, {kFirst, kSecond}, TfJson::kernel_of(again.out), "", "", "attic"},
      again.before, again.after);
  EXPECT_FALSE(file_exists("M60003037.ckp"));
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
}

// A side file that cannot be written holds the checkpoint back, so that it
// never counts a factor the side file lacks: said once, tried again after
// every class. A JSON file that cannot be written keeps what is left at the
// end; after both are fixed the range resumes before the first factor and
// its line is whole.
TEST_F(TfJsonTest, UnwritableSideFileHoldsTheCheckpointBack) {
  const unsigned int exp = TfJson::kExp;
  ScratchDir dir;
  ASSERT_EQ(mkdir("M60003037.ckp.factors.new", 0755), 0);
  write_file("M60003037.ckp.factors.new/keep", "x");
  ASSERT_EQ(mkdir("results.json.txt", 0755), 0);
  TfJson::run r = TfJson::tf_range();
  EXPECT_EQ(r.outcome.end, TF_NOT_RECORDED) << r.out;
  const std::string warning =
      "WARNING: can't write \"M60003037.ckp.factors\": the checkpoint is not updated, so that it "
      "never counts a factor that file lacks\n";
  size_t at = r.out.find(warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << "said more than once";
  // Right after the first factor's class.
  EXPECT_LT(r.out.find("has a factor: 2880145777\n"), at);
  EXPECT_GT(r.out.find("has a factor: 3240163999\n"), at);
  int cls = -1, stored = -1;
  ASSERT_EQ(load_checkpoint(exp, 31, 32, &cls, &stored), 1);
  EXPECT_EQ(stored, 0);
  EXPECT_LT(cls, 24);
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));

  ASSERT_EQ(rmdir("results.json.txt"), 0);
  ASSERT_EQ(unlink("M60003037.ckp.factors.new/keep"), 0);
  ASSERT_EQ(rmdir("M60003037.ckp.factors.new"), 0);
  TfJson::run again = TfJson::tf_range();
  EXPECT_EQ(again.outcome.end, TF_DONE) << again.out;
  EXPECT_EQ(again.outcome.factors, 2) << again.out;
  EXPECT_EQ(again.out.find("WARNING"), std::string::npos) << again.out;
  std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
  ASSERT_EQ(lines.size(), 1u);
  check_json_line(
      lines[0],
      {exp, 31, 32, true, true, {kFirst, kSecond}, TfJson::kernel_of(again.out), "", "", ""},
      again.before, again.after);
  EXPECT_FALSE(file_exists("M60003037.ckp"));
  EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
}

// A kill between the first factor line and the range's first checkpoint
// leaves the side file, with the line pending, and no checkpoint: the range
// starts afresh and its class finds the factor again, whose line results.txt
// has once. A side file of an ended range without its checkpoint is what is
// left of a finished one, here of an earlier run of the same range: it is
// not taken, and the range is recorded afresh.
TEST_F(TfJsonTest, SideFileWithoutACheckpointKeepsTheFactorLineOnce) {
  const unsigned int exp = TfJson::kExp;
  const std::string first_line = std::string("M60003037 has a factor: ") + kFirst + "\n";
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "pending factor line");
    ScratchDir dir;
    factor_list none;
    factor_list_clear(&none);
    range_record record;
    range_record_clear(&record);
    record.ended = ended;
    strcpy(record.kernel, "cpu64_mont64");
    ASSERT_EQ(range_record_expect(&record, "results.txt", first_line.c_str(), kFirst), 0);
    ASSERT_EQ(save_checkpoint_record(exp, 31, 32, &none, &record), 0);
    if (!ended) write_file("results.txt", first_line);
    TfJson::run r = TfJson::tf_range();
    EXPECT_EQ(r.outcome.end, TF_DONE) << r.out;
    EXPECT_EQ(r.outcome.factors, 2) << r.out;
    EXPECT_EQ(r.out.find("found a valid checkpoint file!"), std::string::npos);
    char summary[256];
    format_range_summary(summary, sizeof summary, 1, exp, 31, 32, 2,
                         TfJson::kernel_of(r.out).c_str());
    EXPECT_EQ(read_file("results.txt"),
              first_line + "M60003037 has a factor: " + kSecond + "\n" + summary);
    std::vector<std::string> lines = json_lines_of(read_file("results.json.txt"));
    ASSERT_EQ(lines.size(), 1u);
    check_json_line(
        lines[0],
        {exp, 31, 32, true, true, {kFirst, kSecond}, TfJson::kernel_of(r.out), "", "", ""},
        r.before, r.after);
    EXPECT_FALSE(file_exists("M60003037.ckp.factors"));
  }
}
