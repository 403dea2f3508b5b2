// What results.json.txt says of the program and the system: the version as
// the one word a client keeps, and the system's name and architecture
// against what the system's own `uname` command prints.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "host/common/os_identity.h"
#include "host/run/version_word.h"
#include "tests/results_json_check.h"

// Leading blanks are skipped and the word ends at the next blank or line end. Within it each byte
// outside the kept set becomes one underscore, so the two bytes of an accented letter give two. A
// line without a word gives "unknown", but a lone "%" is a word and gives "_".
TEST(VersionWord, OneWordOfEachVersionLine) {
  const struct {
    const char *name, *line, *word;
  } cases[] = {
      {"this_program", "0.17-Win !!!TEST!!! pelvo", "0.17-Win"},
      {"already_one_word", "0.17", "0.17"},
      {"every_kept_character", "v1.0+git_abc-Z9", "v1.0+git_abc-Z9"},
      {"empty", "", "unknown"},
      {"only_spaces", "   ", "unknown"},
      {"leading_spaces", "  0.18 beta", "0.18"},
      {"tab_ends_the_word", "0.17\tWin", "0.17"},
      {"line_end_ends_the_word", "0.17-Win\r\n", "0.17-Win"},
      {"percent", "0.17%d-test x", "0.17_d-test"},
      {"only_a_percent", "%", "_"},
      {"percent_after_a_space", "0.17 50%", "0.17"},
      {"marks_and_quotes", "0.2!\"x\\y',z;(w)", "0.2__x_y__z__w_"},
      {"bytes_beyond_ascii", "caf\xc3\xa9 1", "caf__"},
  };
  for (const auto &c : cases) {
    char word[VERSION_WORD_MAX];
    // Filled with 'x' so that a missing terminator shows in the comparison.
    memset(word, 'x', sizeof word);
    version_word(word, sizeof word, c.line);
    EXPECT_STREQ(word, c.word) << c.name;
    EXPECT_EQ(strpbrk(word, " \t\r\n%"), nullptr) << c.name;
    // The tests' own reading of the rule says the same.
    EXPECT_EQ(version_word_of(c.line), c.word) << c.name;
  }
  char word[VERSION_WORD_MAX];
  // A null line reads as an empty one.
  version_word(word, sizeof word, nullptr);
  EXPECT_STREQ(word, "unknown");
}

// The size counts the terminator: 4 leaves room for "0.1", 1 for the empty string alone, and 0 for
// nothing, so not even a terminator may be written.
TEST(VersionWord, SmallBufferCutsTheWordShort) {
  char word[8];
  memset(word, 'x', sizeof word);
  version_word(word, 4, "0.17-Win !!!TEST!!! pelvo");
  EXPECT_STREQ(word, "0.1");
  memset(word, 'x', sizeof word);
  version_word(word, 1, "0.17");
  EXPECT_STREQ(word, "");
  memset(word, 'x', sizeof word);
  version_word(word, 0, "0.17");
  EXPECT_EQ(word[0], 'x') << "no room: nothing written";
  // 200 digits are more than the buffer holds, so the word fills it up to the last byte, which is
  // the terminator.
  std::string long_line(200, '7');
  char longest[VERSION_WORD_MAX];
  version_word(longest, sizeof longest, long_line.c_str());
  EXPECT_EQ(std::string(longest), std::string(VERSION_WORD_MAX - 1, '7'));
}

// The struct starts full of 'x', so a field left unset or without its terminator cannot match what
// uname prints for -s and -m.
TEST(OsIdentity, WhatUnameSays) {
  os_identity os;
  memset(&os, 'x', sizeof os);
  os_identity_of_this_system(&os);
  EXPECT_EQ(std::string(os.os), uname_says("-s"));
  EXPECT_EQ(std::string(os.architecture), uname_says("-m"));
}
