/*
 * Checks how the work file is read: which line get_next_assignment returns, exactly what it prints
 * about the lines it passes over, which limits check_assignment applies, and which numbers
 * exponent_is_prime accepts. Most of the file tests go through next_of, which writes the given
 * text to a work file, reads it once and hands back the result, the three numbers and the captured
 * output together. Expected texts are compared whole, newlines included, so a change of wording or
 * an extra message fails a test just as a wrong result does. Tables of cases drive the single
 * lines, the byte-order marks and the limits, while tests that need a second read of the same file
 * make their own ScratchDir.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/files/workfile_read.h"
#include "tests/test_support.h"

namespace {

// What one read gave. The three numbers mean something only if `result` is ASSIGNMENT_FOUND, so
// the tests look at them only then.
struct Next {
  int result;
  unsigned int exp;
  int bit_min, bit_max;
  std::string out;
};

// The ScratchDir has to exist before the write, because the file is written and read by a relative
// name. Each call has its own, so one call never sees the file of another.
Next next_of(const std::string &content) {
  ScratchDir dir;
  write_file("worktodo.ini", content);
  Next n{-1, 0, 0, 0, ""};
  n.out = capture_stdout(
      [&] { n.result = get_next_assignment("worktodo.ini", &n.exp, &n.bit_min, &n.bit_max); });
  return n;
}

// The full text for the first line of a kind that is passed over, with `line` counted from 1.
// Lines refused by check_assignment have that function's text instead, and the closing "more
// lines" counts are spelled out in the tests that expect them.
std::string warning(int line, const char *reason) {
  return "WARNING: ignoring line " + std::to_string(line) +
         " in \"worktodo.ini\"! Reason: " + reason + "\n";
}

}  // namespace

TEST(GetNextAssignment, PlainLine) {
  Next n = next_of("Factor=1000003,60,61\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.exp, 1000003u);
  EXPECT_EQ(n.bit_min, 60);
  EXPECT_EQ(n.bit_max, 61);
  EXPECT_EQ(n.out, "");
}

// No file is written here, which must give a result of its own and not look like an empty file.
// The three variables stay unset because they are not read afterwards.
TEST(GetNextAssignment, MissingFile) {
  ScratchDir dir;
  unsigned int e;
  int a, b;
  EXPECT_EQ(get_next_assignment("worktodo.ini", &e, &a, &b), ASSIGNMENT_CANT_OPEN);
}

// An empty file has no line at all, so there is nothing to warn about. A file with just a line
// feed does have one, blank, and gets a warning (the "" case of WorkLines).
TEST(GetNextAssignment, EmptyFileHasNoValidAssignment) {
  Next n = next_of("");
  EXPECT_EQ(n.result, ASSIGNMENT_NONE_VALID);
  EXPECT_EQ(n.out, "");
}

// Each example line alone in the file: the result and exactly what is
// printed.
struct LineCase {
  const char *line;
  // 0 when the line is the assignment returned, 2 when the file ends without a valid one.
  int result;
  const char *out;  // "reason:<text>" for a line-1 warning, else literal output
};

// googletest finds this by the type of its argument, so it must stay in the namespace of LineCase.
// It makes a failing case show its line.
void PrintTo(const LineCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class WorkLines : public testing::TestWithParam<LineCase> {};

TEST_P(WorkLines, ExactWarning) {
  const LineCase &c = GetParam();
  Next n = next_of(std::string(c.line) + "\n");
  EXPECT_EQ(n.result, c.result) << c.line;
  std::string expected = c.out;
  // 7 is the length of "reason:". The rfind from position 0 matches only a prefix, so a literal
  // text with "reason:" further in would be left as it is.
  if (expected.rfind("reason:", 0) == 0) expected = warning(1, c.out + 7);
  EXPECT_EQ(n.out, expected) << c.line;
}

// The cases mark the border between the two reasons. A missing field or a space before a comma is
// "invalid format", while a leading zero, a plus sign, a space before a number or trailing text is
// "invalid data", as is 4294967296, one more than 32 bits hold. A minus sign is refused as data in
// the exponent, but in bit_min it is read as a number and then refused by the limits. The
// identifier before the first comma may be empty.
INSTANTIATE_TEST_SUITE_P(
    ExampleLines, WorkLines,
    testing::Values(LineCase{"Factor=1000003,60,61", 0, ""},
                    LineCase{"factor=N/A,1000003,60,61", 0, ""},
                    LineCase{"Factor=,1000003,60,61", 0, ""},
                    LineCase{"FACTOR=1000003,60,61", 0, ""},
                    // Three commas: the numbers start after the first comma.
                    LineCase{"Factor=1000003,60,61,62", 2,
                             "WARNING: exponents < 1000000 are not supported!\n"
                             "         Ignoring TF M60 from 2^61 to 2^62!\n"},
                    LineCase{"Factor=1000003,060,61", 2, "reason:invalid data"},
                    LineCase{"Factor=1000003, 60,61", 2, "reason:invalid data"},
                    LineCase{"Factor=+1000003,60,61", 2, "reason:invalid data"},
                    LineCase{"Factor=1000003,60,61x", 2, "reason:invalid data"},
                    LineCase{"Factor=4294967296,60,61", 2, "reason:invalid data"},
                    LineCase{"Factor=-5,60,61", 2, "reason:invalid data"},
                    LineCase{"Factor=1000003 ,60,61", 2, "reason:invalid format"},
                    LineCase{"Factor=1000003,60", 2, "reason:invalid format"},
                    LineCase{"Factor=1000003,60,x", 2, "reason:invalid format"},
                    LineCase{"Factor=a,b,1000003,60,61", 2, "reason:invalid format"},
                    LineCase{"Factor = 1000003,60,61", 2, "reason:doesn't begin with Factor="},
                    LineCase{"", 2, "reason:doesn't begin with Factor="},
                    LineCase{"Factor", 2, "reason:doesn't begin with Factor="},
                    LineCase{"Factor=1000003,-1,61", 2,
                             "WARNING: bit_min < 1 doesn't make sense!\n"
                             "         Ignoring TF M1000003 from 2^-1 to 2^61!\n"},
                    LineCase{"Factor=1000000,60,61", 2,
                             "WARNING: exponent is not prime!\n"
                             "         Ignoring TF M1000000 from 2^60 to 2^61!\n"}));

TEST(GetNextAssignment, CarriageReturnBelongsToTheLineEnd) {
  Next n = next_of("Factor=1000003,60,61\r\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.out, "");
}

// The last line counts even when the file ends without a line feed, and a junk line before it is
// still warned about.
TEST(GetNextAssignment, LastLineWithoutLineFeed) {
  Next n = next_of("junk\nFactor=1000003,60,61");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.out, warning(1, "doesn't begin with Factor="));
}

// Pads an assignment line with an identifier to exactly `length` characters.
static std::string line_of_length(size_t length) {
  std::string tail = ",1000003,60,61";
  // 7 is the length of "Factor=" and the tail has 14 characters, so a length of 99 gives 78 times
  // 'i'. `length` must be at least 21, or the unsigned subtraction wraps around.
  std::string line = "Factor=" + std::string(length - 7 - tail.size(), 'i') + tail;
  EXPECT_EQ(line.size(), length);
  return line;
}

// 99 characters is the longest line accepted. The line end is not counted, whether it is one byte
// or two.
TEST(GetNextAssignment, NinetyNineCharactersAreReadWhole) {
  Next n = next_of(line_of_length(99) + "\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.out, "");
  Next crlf = next_of(line_of_length(99) + "\r\n");
  EXPECT_EQ(crlf.result, ASSIGNMENT_FOUND);
}

// A UTF-8 byte-order mark at the start of the file belongs to no line;
// anywhere else it is part of its line.
struct BomCase {
  const char *name;
  std::string content;
  int result;
  std::string out;
};

void PrintTo(const BomCase &c, std::ostream *os) { *os << c.name; }

class ByteOrderMark : public testing::TestWithParam<BomCase> {};

// The numbers are compared only for a found assignment; every such case uses the same one.
TEST_P(ByteOrderMark, ReadAsTheLineAfterIt) {
  const BomCase &c = GetParam();
  Next n = next_of(c.content);
  EXPECT_EQ(n.result, c.result);
  EXPECT_EQ(n.out, c.out);
  if (c.result == ASSIGNMENT_FOUND) {
    EXPECT_EQ(n.exp, 1000003u);
    EXPECT_EQ(n.bit_min, 60);
    EXPECT_EQ(n.bit_max, 61);
  }
}

// Kept apart from the text that follows it: in one literal, the F, a and c of "Factor" would be
// read as more hex digits of the last escape.
const std::string kBom = "\xEF\xBB\xBF";

// The mark is not counted in the 99 characters and does not shift the line numbers. Alone it
// leaves an empty file, without a warning, whereas a part of a mark is ordinary text and makes a
// junk line. Only one mark is skipped, so a second one spoils its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteOrderMark,
    testing::Values(
        BomCase{"first_line", kBom + "Factor=1000003,60,61\n", ASSIGNMENT_FOUND, ""},
        BomCase{"first_line_crlf", kBom + "Factor=1000003,60,61\r\n", ASSIGNMENT_FOUND, ""},
        BomCase{"then_99_characters", kBom + line_of_length(99) + "\n", ASSIGNMENT_FOUND, ""},
        BomCase{"then_100_characters", kBom + line_of_length(100) + "\nFactor=1000003,60,61\n",
                ASSIGNMENT_FOUND, warning(1, "line is too long")},
        BomCase{"then_junk_is_still_line_1", kBom + "junk\nFactor=1000003,60,61\n",
                ASSIGNMENT_FOUND, warning(1, "doesn't begin with Factor=")},
        BomCase{"alone", kBom, ASSIGNMENT_NONE_VALID, ""},
        BomCase{"on_the_second_line", "Factor=1000003,60\n" + kBom + "Factor=1000003,60,61\n",
                ASSIGNMENT_NONE_VALID,
                warning(1, "invalid format") + warning(2, "doesn't begin with Factor=")},
        BomCase{"twice", kBom + kBom + "Factor=1000003,60,61\n", ASSIGNMENT_NONE_VALID,
                warning(1, "doesn't begin with Factor=")},
        BomCase{"two_bytes_of_one", kBom.substr(0, 2) + "Factor=1000003,60,61\n",
                ASSIGNMENT_NONE_VALID, warning(1, "doesn't begin with Factor=")},
        BomCase{"shorter_than_a_bom", kBom.substr(0, 1), ASSIGNMENT_NONE_VALID,
                warning(1, "doesn't begin with Factor=")}));

// One character over the limit. The rest of the long line is dropped with it, so the assignment
// after it is found; the second read has the long line end with the file instead of a line feed.
TEST(GetNextAssignment, HundredCharactersAreTooLong) {
  Next n = next_of(line_of_length(100) + "\nFactor=1000003,60,61\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.out, warning(1, "line is too long"));
  Next last = next_of(line_of_length(100));
  EXPECT_EQ(last.result, ASSIGNMENT_NONE_VALID);
  EXPECT_EQ(last.out, warning(1, "line is too long"));
}

TEST(GetNextAssignment, TooLongLinesCountAsOneLine) {
  Next n = next_of(std::string(250, 'x') + "\n" + std::string(199, 'y') + "\nbad\n" +
                   "Factor=1000003,60,61\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.out, warning(1, "line is too long") + warning(3, "doesn't begin with Factor=") +
                       "WARNING: ignoring 1 more line in \"worktodo.ini\"! Reason: line is too "
                       "long\n");
}

// A work file kept as a notebook: ten thousand comment lines before the
// assignment give one warning and a count, not ten thousand warnings.
TEST(GetNextAssignment, ManyCommentLinesGiveOneWarningAndACount) {
  std::string content;
  for (int i = 0; i < 10000; i++) content += "# a note, one of many\n";
  Next n = next_of(content + "Factor=1000003,60,61\n");
  EXPECT_EQ(n.result, ASSIGNMENT_FOUND);
  EXPECT_EQ(n.exp, 1000003u);
  EXPECT_EQ(n.out, warning(1, "doesn't begin with Factor=") +
                       "WARNING: ignoring 9999 more lines in \"worktodo.ini\"! Reason: doesn't "
                       "begin with Factor=\n");
  // With no assignment the scan runs to the end of the file, and the count must still be printed,
  // with the same text as before.
  Next none = next_of(content);
  EXPECT_EQ(none.result, ASSIGNMENT_NONE_VALID);
  EXPECT_EQ(none.out, n.out);
}

// Every kind of line passed over, interleaved: the first of each is named
// where it stands (an assignment beyond a limit with check_assignment's
// text), and after the scan each kind with more lines gets one count, in a
// fixed order of the kinds. Lines after the assignment are never read.
TEST(GetNextAssignment, FirstLineOfEachKindNamedTheRestCounted) {
  const std::string before =
      "junk\n"                           // 1 not Factor=
      "Factor=1000003,60\n"              // 2 format
      "Factor=1000000,60,61\n"           // 3 limits
      "Factor=1000003,060,61\n"          // 4 data
      "# note\n"                         // 5 not Factor=
      "Factor=1000003,60\n"              // 6 format
      "Factor=1000003,60\n"              // 7 format
      "Factor=1000003,61,60\n"           // 8 limits
      "Factor=1000003,+60,61\n";         // 9 data
  // The only line of its kind, so it is named but gets no count at the end.
  const std::string too_long(120, 'x');  // 10
  const std::string after =
      "\n"  // 11 not Factor=
      "Factor=1000003,60,61\n"
      "junk after it\n";
  const std::string content = before + too_long + "\n" + after;
  const std::string expected =
      warning(1, "doesn't begin with Factor=") + warning(2, "invalid format") +
      "WARNING: exponent is not prime!\n"
      "         Ignoring TF M1000000 from 2^60 to 2^61!\n" +
      warning(4, "invalid data") + warning(10, "line is too long") +
      "WARNING: ignoring 2 more lines in \"worktodo.ini\"! Reason: doesn't begin with Factor=\n"
      "WARNING: ignoring 2 more lines in \"worktodo.ini\"! Reason: invalid format\n"
      "WARNING: ignoring 1 more line in \"worktodo.ini\"! Reason: invalid data\n"
      "WARNING: ignoring 1 more line in \"worktodo.ini\"! Reason: assignment not supported\n";
  ScratchDir dir;
  write_file("worktodo.ini", content);
  // The counts start afresh with every read of the file.
  for (int call = 0; call < 2; call++) {
    unsigned int e = 0;
    int a = 0, b = 0;
    int result = -1;
    std::string out =
        capture_stdout([&] { result = get_next_assignment("worktodo.ini", &e, &a, &b); });
    EXPECT_EQ(result, ASSIGNMENT_FOUND);
    EXPECT_EQ(e, 1000003u);
    EXPECT_EQ(a, 60);
    EXPECT_EQ(b, 61);
    EXPECT_EQ(out, expected) << call;
  }
}

TEST(GetNextAssignment, WarningsRepeatOnEveryCallAndStopAtTheFirstValidLine) {
  ScratchDir dir;
  write_file("worktodo.ini", "\nFactor=1000003,60\nFactor=1000003,60,61\ngarbage\n");
  for (int call = 0; call < 2; call++) {
    unsigned int e;
    int a, b;
    int result = -1;
    std::string out =
        capture_stdout([&] { result = get_next_assignment("worktodo.ini", &e, &a, &b); });
    EXPECT_EQ(result, ASSIGNMENT_FOUND);
    EXPECT_EQ(out, warning(1, "doesn't begin with Factor=") + warning(2, "invalid format"));
  }
}

// check_assignment: the seven tests in their order.
struct CheckCase {
  unsigned int exp;
  int bit_min, bit_max;
  // Only the first line of the message; the test itself adds the "Ignoring TF" line built from the
  // three numbers.
  const char *message;  // nullptr: valid
};

void PrintTo(const CheckCase &c, std::ostream *os) {
  *os << c.exp << "," << c.bit_min << "," << c.bit_max;
}

class CheckAssignment : public testing::TestWithParam<CheckCase> {};

// A valid assignment gives 1 and prints nothing. Any other gives 0 and the message of one test
// only, even if several would fail.
TEST_P(CheckAssignment, FirstFailingTest) {
  const CheckCase &c = GetParam();
  int result = -1;
  std::string out = capture_stdout([&] { result = check_assignment(c.exp, c.bit_min, c.bit_max); });
  if (c.message == nullptr) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(result, 0);
    char ignoring[128];
    snprintf(ignoring, sizeof ignoring, "         Ignoring TF M%u from 2^%d to 2^%d!\n", c.exp,
             c.bit_min, c.bit_max);
    EXPECT_EQ(out, std::string(c.message) + ignoring);
  }
}

// Factors have the form 2*k*exp+1, so k_max is about 2^bit_max / (2*exp). For 1000003 that is
// about 2^63.07 at bit_max 84, which passes, and 2^64.07 at 85, which does not. A larger exponent
// lowers k_max, so 1123841 passes at 85 where 1123807 fails, and 1150806911 passes at 95 where
// 1150806841 fails. 999983 is itself prime, so it can fail only for its size.
INSTANTIATE_TEST_SUITE_P(
    SevenTests, CheckAssignment,
    testing::Values(CheckCase{999983, 60, 61, "WARNING: exponents < 1000000 are not supported!\n"},
                    CheckCase{1000000, 60, 61, "WARNING: exponent is not prime!\n"},
                    CheckCase{4294967295u, 60, 61, "WARNING: exponent is not prime!\n"},
                    CheckCase{1000003, 0, 61, "WARNING: bit_min < 1 doesn't make sense!\n"},
                    CheckCase{1000003, 95, 96, "WARNING: bit_min > 94 is not supported!\n"},
                    CheckCase{1000003, 61, 61, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
                    CheckCase{1000003, 94, 96, "WARNING: bit_max > 95 is not supported!\n"},
                    // Order: a non-prime below the limit reports the limit; bit_min 95
                    // fails test 4 before test 5.
                    CheckCase{1000000 - 1, 95, 2,
                              "WARNING: exponents < 1000000 are not supported!\n"},
                    CheckCase{1000003, 95, 2, "WARNING: bit_min > 94 is not supported!\n"},
                    CheckCase{1000003, 1, 2, nullptr}, CheckCase{1000003, 60, 84, nullptr},
                    CheckCase{1000003, 60, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
                    CheckCase{1123807, 60, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
                    CheckCase{1123841, 60, 85, nullptr},
                    CheckCase{1150806841, 80, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
                    CheckCase{1150806911, 80, 95, nullptr},
                    CheckCase{4294967291u, 94, 95, nullptr}));

// The large values test the top of the 32-bit range, where the square root comes close to 65536.
// 4294967291 is the largest prime below 2^32, 65537 * 65521 still fits in 32 bits and has no small
// factor, and 4294836225 is the square of 65535. 0 and 1 must not count as primes.
TEST(ExponentIsPrime, Values) {
  const struct {
    unsigned int n;
    bool prime;
  } cases[] = {
      {0, false},          {1, false},           {2, true},           {3, true},
      {4, false},          {9, false},           {1000003, true},     {1000001, false},
      {4294967291u, true}, {4294967295u, false}, {4294967279u, true}, {65537u * 65521u, false},
      {4294836225u, false}};
  for (const auto &c : cases) EXPECT_EQ(exponent_is_prime(c.n), c.prime) << c.n;
}
