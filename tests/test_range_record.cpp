// The record of what a range wrote to each results file: its lines in the
// checkpoint's side file (side files without them, as earlier versions
// wrote them, still read), the settling of an append a kill interrupted by
// what the results file holds, and the sweep of records that outlived the
// rewrite of their work file.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/driver/record_sweep.h"
#include "host/files/checkpoint.h"
#include "host/files/checkpoint_factors.h"
#include "host/files/range_record.h"
#include "tests/test_support.h"

namespace {

// The text before the CRC line, sealed as the side file is.
std::string sealed(const std::string &text) {
  char crc[16];
  snprintf(crc, sizeof crc, "%08X\n", checkpoint_crc32(text.data(), (int)text.size()));
  return text + crc;
}

factor_list factors(const std::vector<std::string> &decimals) {
  factor_list list;
  factor_list_clear(&list);
  for (const std::string &d : decimals) factor_list_add(&list, d.c_str());
  return list;
}

std::vector<std::string> decimals_of(const factor_list &list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; i++) out.push_back(list.decimal[i]);
  return out;
}

}  // namespace

// Every field goes into its line and comes back; a side file of an earlier
// version, without record lines, reads as a record that says nothing more.
TEST(RangeRecord, LinesRoundTripAndOldSideFilesStillRead) {
  ScratchDir dir;
  const std::string old_text = sealed("60003037 31 32 1\n2880145777\n");
  write_file("M60003037.ckp.factors", old_text);
  factor_list list;
  range_record record;
  ASSERT_EQ(load_checkpoint_record(60003037, 31, 32, &list, &record), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(decimals_of(list), std::vector<std::string>{"2880145777"});
  EXPECT_EQ(record.ended, 0);
  EXPECT_EQ(record.summaries, 0);
  EXPECT_EQ(record.pending, 0);
  // Saved without a record, it is the same file again.
  ASSERT_EQ(save_checkpoint_factors(60003037, 31, 32, &list), 0);
  EXPECT_EQ(read_file("M60003037.ckp.factors"), old_text);

  range_record full;
  range_record_clear(&full);
  full.ended = 1;
  full.partial = 1;
  strcpy(full.kernel, "cpu64_mont64");
  range_record_add_summary(&full, "results.txt");
  range_record_add_summary(&full, "results.json.txt");
  range_record_add_summary(&full, "results.txt");  // once
  ASSERT_EQ(range_record_expect(&full, "results.txt", "M60003037 has a factor: 3240163999\n",
                                "3240163999"),
            0);
  EXPECT_EQ(full.pending_offset, 0);  // no results.txt yet
  ASSERT_EQ(save_checkpoint_record(60003037, 31, 32, &list, &full), 0);
  char crc[16];
  snprintf(crc, sizeof crc, "%08X", full.pending_crc);
  EXPECT_EQ(read_file("M60003037.ckp.factors"),
            sealed(std::string("60003037 31 32 1\n2880145777\nended 1 cpu64_mont64\n"
                               "summary results.txt\nsummary results.json.txt\n"
                               "pending results.txt 0 35 ") +
                   crc + " 3240163999\n"));
  range_record back;
  ASSERT_EQ(load_checkpoint_record(60003037, 31, 32, &list, &back), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(back.ended, 1);
  EXPECT_EQ(back.partial, 1);
  EXPECT_STREQ(back.kernel, "cpu64_mont64");
  EXPECT_EQ(back.summaries, 2);
  EXPECT_EQ(range_record_has_summary(&back, "results.json.txt"), 1);
  EXPECT_EQ(back.pending, 1);
  EXPECT_STREQ(back.pending_file, "results.txt");
  EXPECT_EQ(back.pending_length, 35);
  EXPECT_EQ(back.pending_crc, full.pending_crc);
  EXPECT_STREQ(back.pending_factor, "3240163999");
}

// The identifier of the line that ran the range goes into the "ended" line
// in hexadecimal, whatever bytes it holds ("-" for none), and comes back; a
// line of an earlier release without it is a record that knows none, and so
// is every line's.
TEST(RangeRecord, IdentifierOfTheLineRoundTrips) {
  const char *ids[] = {"ABCDEF0123456789ABCDEF0123456789", "", "N/A", "two words, a \"quote\"",
                       "\xC3\xA9t\xC3\xA9\x01\x7F"};
  for (const char *id : ids) {
    SCOPED_TRACE(id);
    ScratchDir dir;
    factor_list list = factors({});
    range_record record;
    range_record_clear(&record);
    record.ended = 1;
    strcpy(record.kernel, "cpu64_mont64");
    record.id_known = 1;
    strcpy(record.id, id);
    ASSERT_EQ(save_checkpoint_record(60003037, 31, 32, &list, &record), 0);
    std::string hex;
    for (const char *c = id; *c != '\0'; c++) {
      char byte[3];
      snprintf(byte, sizeof byte, "%02x", (unsigned char)*c);
      hex += byte;
    }
    EXPECT_EQ(read_file("M60003037.ckp.factors"),
              sealed("60003037 31 32 0\nended 0 cpu64_mont64 " + (hex.empty() ? "-" : hex) + "\n"));
    range_record back;
    ASSERT_EQ(load_checkpoint_record(60003037, 31, 32, &list, &back), CHECKPOINT_FACTORS_LOADED);
    EXPECT_EQ(back.id_known, 1);
    EXPECT_STREQ(back.id, id);
    EXPECT_EQ(range_record_of_line(&back, id), 1);
    EXPECT_EQ(range_record_of_line(&back, "ABCDEF0123456789ABCDEF0123456788"), 0);
    EXPECT_EQ(range_record_of_line(&back, NULL), id[0] == '\0' ? 1 : 0);
  }
  ScratchDir dir;
  write_file("M60003037.ckp.factors", sealed("60003037 31 32 0\nended 0 cpu64_mont64\n"));
  factor_list list;
  range_record back;
  ASSERT_EQ(load_checkpoint_record(60003037, 31, 32, &list, &back), CHECKPOINT_FACTORS_LOADED);
  EXPECT_EQ(back.id_known, 0);
  EXPECT_EQ(range_record_of_line(&back, "ANY"), 1);
  EXPECT_EQ(range_record_of_line(&back, ""), 1);
}

// Record lines that are not as the program writes them make the side file
// damaged, as any other change does, even under a CRC that matches.
TEST(RangeRecord, LinesNotAsWrittenAreDamaged) {
  const char *cases[] = {
      "ended 2 cpu64_mont64\n",
      "ended 0\n",
      "summary results.txt\nended 0 cpu64_mont64\n",
      "pending results.txt 0 36 0000ABCD -\nsummary results.txt\n",
      "pending results.txt -1 36 0000ABCD -\n",
      "pending results.txt 0 0 0000ABCD -\n",
      "pending results.txt 0 36 0000ABCD 0123\n",
      "pending results.txt 0 36 abcd -\n",
      "ended  0 cpu64_mont64\n",
      "ended 0 cpu64_mont64 4g41\n",   // not hexadecimal
      "ended 0 cpu64_mont64 414\n",    // half a byte
      "ended 0 cpu64_mont64 4100\n",   // a NUL byte
      "ended 0 cpu64_mont64 41 42\n",  // two identifiers
      "finished\n",
  };
  for (const char *lines : cases) {
    SCOPED_TRACE(lines);
    ScratchDir dir;
    write_file("M60003037.ckp.factors", sealed(std::string("60003037 31 32 0\n") + lines));
    factor_list list;
    range_record record;
    EXPECT_EQ(load_checkpoint_record(60003037, 31, 32, &list, &record), CHECKPOINT_FACTORS_DAMAGED);
  }
}

namespace {

struct SettleCase {
  const char *name;
  std::string before;  // the file's content when the append was recorded
  std::string after;   // its content at the next start
  bool is_directory;
  bool written;
};

void PrintTo(const SettleCase &c, std::ostream *os) { *os << c.name; }

class PendingAppend : public testing::TestWithParam<SettleCase> {};

const char kLine[] = "M60003037 has a factor: 3240163999\n";
const char kOther[] = "M60003037 has a factor: 3240163991\n";

}  // namespace

// The append a kill interrupted counts as written only when the results
// file holds the line, whole, where the record says it went; a factor line
// then joins the list, a summary its file's entry. Either way the pending
// entry is gone.
TEST_P(PendingAppend, WrittenOnlyWhenTheFileHoldsTheLine) {
  const SettleCase &c = GetParam();
  for (bool summary : {false, true}) {
    SCOPED_TRACE(summary ? "summary" : "factor line");
    ScratchDir dir;
    if (!c.before.empty()) write_file("results.txt", c.before);
    range_record record;
    range_record_clear(&record);
    ASSERT_EQ(range_record_expect(&record, "results.txt", kLine, summary ? "" : "3240163999"), 0);
    EXPECT_EQ(record.pending_offset, (long long)c.before.size());
    unlink("results.txt");
    if (c.is_directory) {
      ASSERT_EQ(mkdir("results.txt", 0755), 0);
    } else if (c.after != "(missing)") {
      write_file("results.txt", c.after);
    }
    factor_list found = factors({"2880145777"});
    std::string out = capture_stdout([&] { range_record_settle(&record, &found); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(record.pending, 0);
    const bool has_factor = factor_list_has(&found, "3240163999") == 1;
    const bool has_summary = range_record_has_summary(&record, "results.txt") == 1;
    EXPECT_EQ(has_factor, c.written && !summary);
    EXPECT_EQ(has_summary, c.written && summary);
    EXPECT_TRUE(factor_list_has(&found, "2880145777"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PendingAppend,
    testing::Values(
        SettleCase{"appended", "earlier\n", std::string("earlier\n") + kLine, false, true},
        SettleCase{"appended_to_a_new_file", "", kLine, false, true},
        SettleCase{"appended_and_more_after", "earlier\n",
                   std::string("earlier\n") + kLine + "later\n", false, true},
        SettleCase{"not_appended", "earlier\n", "earlier\n", false, false},
        SettleCase{"cut_short", "earlier\n",
                   std::string("earlier\n") + std::string(kLine).substr(0, 20), false, false},
        SettleCase{"another_line_there", "earlier\n", std::string("earlier\n") + kOther, false,
                   false},
        SettleCase{"file_gone", "earlier\n", "(missing)", false, false},
        SettleCase{"shortened", "earlier\nand more\n", "earlier\n", false, false},
        SettleCase{"a_directory", "", "", true, false}),
    [](const testing::TestParamInfo<SettleCase> &info) { return std::string(info.param.name); });

// Which lines of the work file hold a range: the exponent, the range's
// bit_min, and a bit_max at least the range's (an assignment split into
// stages keeps its own bit_max).
TEST(RecordSweep, WorkFileHoldsTheRange) {
  const struct {
    const char *work;
    int held;
  } cases[] = {
      {"Factor=60003037,31,32\n", 1},
      {"Factor=N/A,60003037,31,35\n", 1},
      {"\xEF\xBB\xBFworthless\nFactor=ABC,60003037,31,32\r\n", 1},
      {"Factor=60003037,32,33\n", 0},
      {"Factor=60003037,31,31\n", 0},
      {"Factor=60003038,31,32\n", 0},
      {"# Factor=60003037,31,32\n", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.work);
    ScratchDir dir;
    write_file("worktodo.ini", c.work);
    EXPECT_EQ(work_file_holds_range("worktodo.ini", NULL, 60003037, 31, 32), c.held);
  }
  ScratchDir none;
  EXPECT_EQ(work_file_holds_range("worktodo.ini", NULL, 60003037, 31, 32), -1);
}

// A record that names the line that ran its range counts as held only by
// that line: a twin of the range under another identifier does not keep it.
TEST(RecordSweep, TheRecordsLineIsTheOneWithItsIdentifier) {
  const struct {
    const char *work;
    const char *id;  // the record's; nullptr: it knows none
    int held;
  } cases[] = {
      {"Factor=AAAA1111,60003037,31,32\n", "AAAA1111", 1},
      {"Factor=BBBB2222,60003037,31,32\n", "AAAA1111", 0},
      {"Factor=BBBB2222,60003037,31,32\nFactor=AAAA1111,60003037,31,33\n", "AAAA1111", 1},
      {"Factor=60003037,31,32\n", "", 1},
      {"Factor=60003037,31,32\n", "AAAA1111", 0},
      {"Factor=AAAA1111,60003037,31,32\n", "", 0},
      {"Factor=aaaa1111,60003037,31,32\n", "AAAA1111", 0},
      {"Factor=BBBB2222,60003037,31,32\n", nullptr, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.work);
    ScratchDir dir;
    write_file("worktodo.ini", c.work);
    range_record record;
    range_record_clear(&record);
    record.ended = 1;
    if (c.id != nullptr) {
      record.id_known = 1;
      strcpy(record.id, c.id);
    }
    EXPECT_EQ(work_file_holds_range("worktodo.ini", &record, 60003037, 31, 32), c.held);
  }
}

// A checkpoint whose side file says the range ended goes with its side
// file once the work file no longer holds the range; one the work file
// still holds, one of a range not yet ended and one beside a work file
// that cannot be read stay.
TEST(RecordSweep, RemovesOnlyEndedRecordsTheWorkFileNoLongerHolds) {
  const struct {
    const char *name;
    const char *work;  // nullptr: no work file
    bool ended;
    bool removed;
  } cases[] = {
      {"ended_and_gone", "Factor=60003037,32,33\n", true, true},
      {"ended_and_held", "Factor=60003037,31,32\n", true, false},
      {"not_ended", "", false, false},
      {"no_work_file", nullptr, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.work != nullptr) write_file("worktodo.ini", c.work);
    save_checkpoint(60003037, 31, 32, 4619, 2);
    factor_list list = factors({"2880145777", "3240163999"});
    range_record record;
    range_record_clear(&record);
    record.ended = c.ended;
    strcpy(record.kernel, "cpu64_mont64");
    ASSERT_EQ(save_checkpoint_record(60003037, 31, 32, &list, &record), 0);
    // Another exponent's checkpoint without a side file is no record.
    save_checkpoint(60000991, 36, 37, 100, 0);
    std::string out = capture_stdout([] { sweep_finished_records("worktodo.ini"); });
    EXPECT_EQ(file_exists("M60003037.ckp"), !c.removed);
    EXPECT_EQ(file_exists("M60003037.ckp.factors"), !c.removed);
    EXPECT_TRUE(file_exists("M60000991.ckp"));
    EXPECT_EQ(out, c.removed
                       ? "removed \"M60003037.ckp\" and its side file: M60003037 from 2^31 to "
                         "2^32 is recorded and no longer in the work file\n"
                       : "");
  }
}
