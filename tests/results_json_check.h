// Checks of the lines of results.json.txt, shared by its tests: each line is
// parsed by a real JSON parser, and every field is checked for its name, its
// type and its value, with no field missing and none more.
#ifndef TOVRIK_RESULTS_JSON_CHECK_H
#define TOVRIK_RESULTS_JSON_CHECK_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "params.h"
#include "tests/test_support.h"

// What one line must say. An empty aid, user or computer: the field must be
// absent. An empty version line: VERSION_STRING; an empty os or
// architecture: what `uname -s` and `uname -m` print on this machine.
struct json_expected {
  unsigned int exp;
  int bit_lo, bit_hi;
  bool found;     // "F", else "NF"
  bool complete;  // rangecomplete
  std::vector<std::string> factors;
  std::string kernel;
  std::string aid, user, computer;
  std::string version_line = "", os = "", architecture = "";
};

// The first line that `uname <option>` prints, without its line end: the
// system's own command, apart from the program's call.
inline std::string uname_says(const char *option) {
  std::string command = std::string("uname ") + option, text;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return "";
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  EXPECT_EQ(pclose(pipe), 0) << command;
  text = text.substr(0, text.find('\n'));
  EXPECT_FALSE(text.empty()) << command;
  return text;
}

// The system the program under test names: the Windows build under Wine
// names Windows, the Linux build what `uname -s` says.
inline std::string system_of_program() {
  return program_under_wine() ? "Windows" : uname_says("-s");
}

// The version word a line must give for a version line: its first word,
// every character but a letter, a digit, '.', '-', '_' and '+' as '_', and
// "unknown" for a line without one.
inline std::string version_word_of(const std::string &line) {
  std::smatch first;
  if (!std::regex_search(line, first, std::regex("[^ \t\n\v\f\r]+"))) return "unknown";
  return std::regex_replace(first.str(), std::regex("[^A-Za-z0-9._+-]"), "_");
}

// The keys of a line as the parser meets them, a key given twice included
// (a parsed object keeps only one of them): under "" those of the line's
// object, under a key of it those of the object it holds.
inline std::map<std::string, std::vector<std::string>> keys_in_order(const std::string &line) {
  std::map<std::string, std::vector<std::string>> keys;
  std::string outer;
  nlohmann::json::parser_callback_t record = [&](int depth, nlohmann::json::parse_event_t event,
                                                 nlohmann::json &parsed) {
    if (event != nlohmann::json::parse_event_t::key) return true;
    if (depth == 1) {
      outer = parsed.get<std::string>();
      keys[""].push_back(outer);
    } else if (depth == 2) {
      keys[outer].push_back(parsed.get<std::string>());
    }
    return true;
  };
  const nlohmann::json parsed = nlohmann::json::parse(line, record);
  (void)parsed;
  return keys;
}

// The lines of a file, each without its line feed; a last line without one
// fails the test.
inline std::vector<std::string> json_lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last line has no line end: " << text.substr(start);
  return lines;
}

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" in UTC, -1 when the text
// is not of that form.
inline long long utc_seconds(const std::string &text) {
  if (text.size() != 19) return -1;
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    bool want_digit = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
    if (digit != want_digit) return -1;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return -1;
  }
  struct tm t = {};
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t) == nullptr) return -1;
  return (long long)timegm(&t);
}

// Parses one line and checks it against e; the timestamp must lie within
// [earliest, latest] (seconds since the epoch). Returns the parsed object.
inline nlohmann::json check_json_line(const std::string &line, const json_expected &e,
                                      time_t earliest, time_t latest) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception &error) {
    ADD_FAILURE() << "not JSON (" << error.what() << "): " << line;
    return j;
  }
  EXPECT_TRUE(j.is_object()) << line;
  if (!j.is_object()) return j;
  // Every key once, in this order.
  std::vector<std::string> want = {"exponent", "worktype", "status",
                                   "bitlo",    "bithi",    "rangecomplete"};
  if (e.found) want.push_back("factors");
  for (const char *key : {"program", "os", "timestamp"}) want.push_back(key);
  if (!e.user.empty()) want.push_back("user");
  if (!e.computer.empty()) want.push_back("computer");
  if (!e.aid.empty()) want.push_back("aid");
  std::map<std::string, std::vector<std::string>> keys = keys_in_order(line);
  EXPECT_EQ(keys[""], want) << line;

  EXPECT_TRUE(j.value("exponent", nlohmann::json()).is_number_unsigned()) << line;
  EXPECT_EQ(j.value("exponent", 0u), e.exp) << line;
  EXPECT_EQ(j.value("worktype", nlohmann::json()), nlohmann::json("TF")) << line;
  EXPECT_EQ(j.value("status", nlohmann::json()), nlohmann::json(e.found ? "F" : "NF")) << line;
  EXPECT_TRUE(j.value("bitlo", nlohmann::json()).is_number_integer()) << line;
  EXPECT_TRUE(j.value("bithi", nlohmann::json()).is_number_integer()) << line;
  EXPECT_EQ(j.value("bitlo", -1), e.bit_lo) << line;
  EXPECT_EQ(j.value("bithi", -1), e.bit_hi) << line;
  EXPECT_EQ(j.value("rangecomplete", nlohmann::json()), nlohmann::json(e.complete)) << line;
  if (e.found) {
    const nlohmann::json factors = j.value("factors", nlohmann::json());
    EXPECT_TRUE(factors.is_array()) << line;
    std::vector<std::string> got;
    for (const auto &f : factors) {
      EXPECT_TRUE(f.is_string()) << line;
      if (f.is_string()) got.push_back(f.get<std::string>());
    }
    EXPECT_EQ(got, e.factors) << line;
  }
  const std::string version_line = e.version_line.empty() ? VERSION_STRING : e.version_line;
  const nlohmann::json program = j.value("program", nlohmann::json());
  EXPECT_EQ(program, nlohmann::json({{"name", "tovrik"},
                                     {"version", version_word_of(version_line)},
                                     {"version_line", version_line},
                                     {"kernel", e.kernel}}))
      << line;
  EXPECT_EQ(keys["program"],
            std::vector<std::string>({"name", "version", "version_line", "kernel"}))
      << line;
  const std::string version = program.value("version", std::string());
  EXPECT_TRUE(!version.empty() && version.find_first_of(" \t%") == std::string::npos) << line;
  const nlohmann::json os = j.value("os", nlohmann::json());
  EXPECT_EQ(os, nlohmann::json(
                    {{"os", e.os.empty() ? system_of_program() : e.os},
                     {"architecture", e.architecture.empty() ? uname_says("-m") : e.architecture}}))
      << line;
  EXPECT_EQ(keys["os"], std::vector<std::string>({"os", "architecture"})) << line;
  const nlohmann::json stamp = j.value("timestamp", nlohmann::json());
  EXPECT_TRUE(stamp.is_string()) << line;
  if (stamp.is_string()) {
    long long t = utc_seconds(stamp.get<std::string>());
    EXPECT_GE(t, (long long)earliest) << line;
    EXPECT_LE(t, (long long)latest) << line;
  }
  if (!e.aid.empty()) {
    EXPECT_EQ(j.value("aid", nlohmann::json()), nlohmann::json(e.aid)) << line;
  }
  if (!e.user.empty()) {
    EXPECT_EQ(j.value("user", nlohmann::json()), nlohmann::json(e.user)) << line;
  }
  if (!e.computer.empty()) {
    EXPECT_EQ(j.value("computer", nlohmann::json()), nlohmann::json(e.computer)) << line;
  }
  return j;
}

#endif
