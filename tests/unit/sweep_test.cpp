// The fault sweep: every platform request of a run failed in turn, once and
// from then on, for every kind of fault the platform can report. Whatever
// fails, the run ends in exactly one of its ends and no file is harmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "fixture.h"

namespace {

using sim::Op;

// Refusal uses this set, so its faults can strike at any of these nine requests; the kinds written
// out by hand name a single request instead.
const std::set<Op> kAllRequests = {Op::Open,  Op::Create, Op::Seek,   Op::Read,   Op::Write,
                                   Op::Commit, Op::Close, Op::Delete, Op::Execute};

// CheckRun accepts a failure report only if its text is in texts, apart from one text that it
// allows for every kind. A new way for a fault to surface has to be added here or the sweep fails.
struct FaultKind {
  const char* name;
  sim::Fault fault;
  std::set<std::string> texts;  // the failure reports it may lead to
};

// Builds a kind that answers any request with the same status. texts is taken by value because the
// function adds to it: "sharing" comes in with "Permission denied" and leaves with "Illegal
// function call" too, plus "Path/File access error" if IsSharingConflict holds for its status.
FaultKind Refusal(const char* name, sys::Status status, std::set<std::string> texts) {
  texts.insert("Illegal function call");  // the same refusal of load and execute
  // A denied open is asked again with less access: what the file system says
  // then may end the run instead.
  if (status.error == sys::error::kAccessDenied || sys::error::IsSharingConflict(status.error)) {
    texts.insert("Path/File access error");
  }
  return {name, {.ops = kAllRequests, .status = status}, texts};
}

// The kinds made without Refusal fit one request only and do not get its extra texts. With
// acceptedBytes no error status is set, so the program has to notice the short count itself and
// report "Disk full". With skipChild the child never runs, so the failure shows only later, as a
// result file that is not found.
std::vector<FaultKind> FaultKinds() {
  return {
      Refusal("file_not_found", sys::Refusal(sys::error::kFileNotFound), {"File not found", "Path/File access error"}),
      Refusal("path_not_found", sys::Refusal(sys::error::kPathNotFound), {"Path not found", "Path/File access error"}),
      Refusal("too_many_open", sys::Refusal(sys::error::kTooManyOpenFiles),
              {"File not found", "Too many files", "Path/File access error"}),
      Refusal("access_denied", sys::Refusal(sys::error::kAccessDenied), {"Path/File access error"}),
      Refusal("sharing", sys::Refusal(sys::error::kSharingViolation), {"Permission denied"}),
      Refusal("lock", sys::Refusal(sys::error::kLockViolation), {"Permission denied"}),
      Refusal("write_protected", sys::DeviceError(sys::driver::kWriteProtected), {"Permission denied"}),
      Refusal("unknown_unit", sys::DeviceError(sys::driver::kUnknownUnit), {"Device unavailable"}),
      Refusal("disk_not_ready", sys::DeviceError(sys::driver::kNotReady), {"Disk not ready"}),
      Refusal("unknown_media", sys::DeviceError(sys::driver::kUnknownMedia), {"Disk-media error"}),
      Refusal("write_fault", sys::DeviceError(sys::driver::kWriteFault), {"Device fault"}),
      Refusal("read_fault", sys::DeviceError(sys::driver::kReadFault), {"Device I/O error"}),
      Refusal("general_failure", sys::DeviceError(sys::driver::kGeneralFailure), {"Device I/O error"}),
      Refusal("device_timeout", sys::DeviceError(sys::driver::kNotReady, true), {"Device timeout"}),
      Refusal("out_of_paper", sys::DeviceError(sys::driver::kOutOfPaper, true), {"Out of paper"}),
      {"nothing_written", {.ops = {Op::Write}, .acceptedBytes = 0}, {"Disk full"}},
      {"part_written", {.ops = {Op::Write}, .acceptedBytes = 3}, {"Disk full"}},
      {"exec_out_of_memory", {.ops = {Op::Execute}, .status = sys::Refusal(sys::error::kInsufficientMemory)}, {"Out of memory"}},
      {"exec_no_file", {.ops = {Op::Execute}, .status = sys::Refusal(sys::error::kFileNotFound)}, {"Illegal function call"}},
      {"interpreter_silent", {.ops = {Op::Execute}, .skipChild = true}, {"File not found"}},
  };
}

// make builds a new machine on each call, since a run changes its files and its fault counters.
// target must name the program file on that machine, because CheckRun compares it before and
// after.
struct Scenario {
  const char* name;
  std::string target;  // where QBASIC.EXE lies
  std::function<sim::Machine()> make;
};

// With both streams redirected, the whole output lands in stdoutBytes, where CheckRun can search
// it.
sim::Machine Redirected(const std::string& target, std::string image) {
  sim::Machine m;
  m.stdoutIsConsole = false;
  m.stdinIsConsole = false;
  m.AddFile(target, std::move(image));
  return m;
}

// The lambdas capture dos by value because they are called after this function has returned. The
// "reply" scenario keeps the program outside C:\DOS and supplies its directory as a line of input.
// The last two differ from "patched" only in the field, which makes the run end in a refusal.
std::vector<Scenario> Scenarios() {
  const std::string dos = "C:\\DOS\\QBASIC.EXE";
  return {
      {"patched", dos, [=] { return Redirected(dos, test::Image()); }},
      {"reply", "D:\\QB\\QBASIC.EXE",
       [] {
         sim::Machine m = Redirected("D:\\QB\\QBASIC.EXE", test::Image());
         m.stdinBytes = "D:\\QB\r\n";
         return m;
       }},
      {"backup_present", dos,
       [=] {
         sim::Machine m = Redirected(dos, test::Image());
         m.AddFile("C:\\DOS\\QBASIC.BAK", "an old backup");
         return m;
       }},
      {"already_patched", dos, [=] { return Redirected(dos, test::Image(test::kPatched)); }},
      {"unexpected_data", dos, [=] { return Redirected(dos, test::Image("*.TXT!")); }},
  };
}

// CheckRun looks for each of these with a bell before it and a line end after it, so a line that
// was only partly written does not count as a refusal.
const char* const kRefusals[] = {
    "This does not appear to be MS-DOS Version 6.  Cannot proceed.",
    "QBASIC.BAK already exists.",
    "Cannot back up QBASIC.EXE.  Cannot proceed.",
    "File size of QBASIC.EXE is not what was expected.  Cannot proceed.",
    "Program has already been patched.",
    "Program does not contain expected data at location to be patched.",
};
const std::string kSuccess = "Program has been successfully patched.\r\n";
// This part is the same in every report: the failure text stands before it and the address after
// it. Finding it is how a report is recognised.
const std::string kReportTail = " in line No line number in module KORVANUS at address ";

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The failure text of the report in out, or "" when there is none.
std::string ReportText(const std::string& out) {
  size_t tail = out.find(kReportTail);
  if (tail == std::string::npos) return "";
  // The report starts its own line, so its text runs from the last line end before the tail up to
  // the tail: "\r\nDisk full in line No..." gives "Disk full". A line end must stand somewhere
  // before the report.
  size_t start = out.rfind("\r\n", tail);
  return out.substr(start + 2, tail - start - 2);
}

// before is an untouched twin of the machine that ran, and gives the original bytes to compare
// with. A run that ends in a refusal or a report must still return status 0 and leave no file
// open.
void CheckRun(const Scenario& s, const FaultKind& kind, const sim::Machine& before,
              const sim::Machine& m, int status, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m.openFilesAtExit, 0);
  // The streamed message is evaluated only when the check fails, so front is not called on an
  // empty list.
  EXPECT_TRUE(m.violations.empty()) << m.violations.front();

  const std::string& out = m.stdoutBytes;
  int reports = Count(out, kReportTail);
  int refusals = 0;
  for (const char* refusal : kRefusals) refusals += Count(out, std::string("\a") + refusal + "\r\n");
  bool success = out.find(kSuccess) != std::string::npos;
  EXPECT_LE(reports, 1);
  if (reports == 1) {
    // A refusal or the success line may come first: its lines could not all
    // be written, or closing the files failed. The report is the end.
    EXPECT_LE(refusals + (success ? 1 : 0), 1);
    // The start of the report plus its text, the tail and 11 bytes for the address and line end
    // must reach the end of the output. A report at offset 200 with "Disk full" gives 200 + 9 + 54
    // + 11 = 274.
    EXPECT_EQ(out.rfind("\r\n", out.find(kReportTail)) + 2 + ReportText(out).size() +
                  kReportTail.size() + 11,
              out.size())
        << "the report is not the last thing written";
    std::string text = ReportText(out);
    // "Input past end of file" is allowed for every kind: only the "reply" scenario supplies
    // input, so a run that a fault leads to ask for some finds none.
    EXPECT_TRUE(kind.texts.count(text) || text == "Input past end of file") << "report: " << text;
  } else {
    // Without a report, the run must end in exactly one refusal or in the success line, never both
    // and never neither.
    EXPECT_EQ(refusals + (success ? 1 : 0), 1) << out;
  }

  std::string image = before.FileBytes(s.target);
  // For "already_patched" this replacement changes nothing, so image and patched are equal there.
  std::string patched = image;
  patched.replace(test::kFieldOffset, 6, test::kPatched);
  std::string after = m.FileBytes(s.target);
  // A write refused part way, or one whose commit fails, may have changed the
  // field before the failure: never anything else, and never silently.
  ASSERT_EQ(after.size(), image.size());
  // On reaching the field, i jumps six bytes ahead and the byte after the field is compared in the
  // same pass. The second bounds check is needed because that jump may land at the end. The loop
  // stops at the first difference to keep the failure output short.
  for (size_t i = 0; i < image.size(); ++i) {
    if (i == test::kFieldOffset) i += 6;
    if (i < image.size() && after[i] != image[i]) {
      ADD_FAILURE() << "QBASIC.EXE changed at offset " << i;
      break;
    }
  }
  // A refusal alone does not excuse a changed file; only the success line or a report does.
  if (after != image) {
    EXPECT_TRUE(success || reports == 1) << "changed without a word";
  }
  if (success) {
    // The committed bytes are checked, not just the current ones, so a success line printed
    // without a commit fails.
    auto committed = m.committed.find(s.target);
    ASSERT_NE(committed, m.committed.end()) << "success line before the commit";
    EXPECT_EQ(committed->second, patched);
  }
  // Swapping the last three characters turns C:\DOS\QBASIC.EXE into C:\DOS\QBASIC.BAK.
  std::string backup = s.target.substr(0, s.target.size() - 3) + "BAK";
  // No byte of QBASIC.EXE changes before the original is committed as the
  // backup.
  auto firstWrite = std::find(m.journal.begin(), m.journal.end(), "write " + s.target);
  if (firstWrite != m.journal.end()) {
    // The search ends at the first write, so a backup committed later counts as not found and the
    // result equals firstWrite.
    auto commit = std::find(m.journal.begin(), firstWrite, "commit " + backup);
    EXPECT_NE(commit, firstWrite) << "QBASIC.EXE written before its backup was committed";
    auto saved = m.committed.find(backup);
    ASSERT_NE(saved, m.committed.end());
    EXPECT_EQ(saved->second, image) << "the committed backup is not the original";
  }
  // This concerns "backup_present", whose 13-byte old backup must survive whatever fails.
  if (before.FileBytes(backup).size() > 1) {
    EXPECT_EQ(m.FileBytes(backup), before.FileBytes(backup));
  }
}

TEST(FaultSweep, EveryRequestFailedInTurnKeepsThePromises) {
  int runs = 0;
  int points = 0;
  for (const Scenario& s : Scenarios()) {
    for (const FaultKind& kind : FaultKinds()) {
      for (bool persistent : {false, true}) {
        // n has no upper limit: it grows until a run finishes without the fault firing. That last
        // run is counted but not checked, so a full sweep of 5 scenarios, 20 kinds and 2 modes
        // makes 200 more runs than injection points.
        for (int n = 1;; ++n) {
          sim::Machine before = s.make();
          sim::Machine m = s.make();
          // The kind is shared by many runs, so the position and mode are set on a copy. The
          // machine holds its own copy as well, which is why fired is read from m.faults.
          sim::Fault fault = kind.fault;
          fault.at = n;
          fault.persistent = persistent;
          m.faults = {fault};
          // If the run hangs, status stays -1, and CheckRun then fails it on the status too.
          int status = -1;
          try {
            status = test::RunProgram(m);
          } catch (const sim::Hung&) {
            ADD_FAILURE() << "hung";
          }
          ++runs;
          if (m.faults[0].fired == 0) break;  // the run is over before request n
          ++points;
          CheckRun(s, kind, before, m, status,
                   std::string(s.name) + " / " + kind.name + (persistent ? " from " : " at ") +
                       "request " + std::to_string(n));
          // Stopping at the first bad point keeps one fault from filling the log with repeats; the
          // trace names its scenario, kind and request.
          if (HasFailure()) return;
        }
      }
    }
  }
  std::printf("fault sweep: %d injection points, %d runs\n", points, runs);
}

}  // namespace
