// Machines and files the unit tests start from.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "program.h"
#include "services/open_files.h"
#include "sim.h"

namespace test {

constexpr size_t kImageLength = 194309;
constexpr size_t kFieldOffset = 187504;
constexpr std::string_view kUnpatched{"*.TXT\0", 6};
constexpr std::string_view kPatched{"*.*\0\0\0", 6};

// A stand-in for QBASIC.EXE: an "MZ" header, filler bytes and the six-byte
// field.
inline std::string Image(std::string_view field = kUnpatched,
                         size_t length = kImageLength) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  for (size_t i = 0; i < 2 && i < length; ++i) bytes[i] = "MZ"[i];
  if (length >= kFieldOffset + field.size()) {
    bytes.replace(kFieldOffset, field.size(), field);
  }
  return bytes;
}

inline const std::string kTitle =
    "Patching DOS 6.0 EDIT to default to *.* instead of *.TXT in File Open.";
inline const std::string kRule(70, '\xCD');

// MS-DOS 6.00 with QBASIC.EXE in C:\DOS.
inline sim::Machine StandardMachine(int columns = 80, int rows = 25) {
  sim::Machine m(columns, rows);
  m.AddFile("C:\\DOS\\QBASIC.EXE", Image());
  return m;
}

inline sim::Machine RedirectedMachine() {
  sim::Machine m = StandardMachine();
  m.stdoutIsConsole = false;
  return m;
}

// What a redirected run writes: lines ended by CR LF.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

inline std::string Banner() { return Lines({kTitle, kRule, ""}); }

// Checks that a run ended cleanly: status 0, nothing open, settings back.
inline void ExpectCleanEnd(const sim::Machine& m, int status) {
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m.openFilesAtExit, 0);
  EXPECT_TRUE(m.breakFlag) << "BREAK flag not put back";
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();
}

// Closes what a piece of the program left open, through the program's own
// table of open files, which outlives the piece: the next piece starts with
// none, as every run does.
inline void CloseLeftOpen(sim::Machine& m) {
  sim::RunPiece(m, [] { korvanus::CloseEveryFileQuietly(); });
  m.violations.erase(std::remove(m.violations.begin(), m.violations.end(),
                                 "a piece returned with files open"),
                     m.violations.end());
}

// The report line of an untrapped failure, without the place.
MATCHER_P(IsReportOf, text, "") {
  std::string expected = "\r\n" + std::string(text) +
                         " in line No line number in module KORVANUS at address ";
  std::string_view out = arg;
  size_t at = out.find(expected);
  if (at == std::string_view::npos) return false;
  std::string_view place = out.substr(at + expected.size(), 9);
  if (place.size() != 9 || place[4] != ':') return false;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    char c = place[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return out.substr(at + expected.size() + 9, 2) == "\r\n";
}

}  // namespace test
