// The child that runs on this process's memory (src/platform/host/
// linked_child.h), with ranges of this program's own standing for the
// linked interpreter's data: each child finds them as the start left them,
// and what a child allocates is never this process's.
#include "linked_child.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// 16 bytes of initialised data; three pages of zeroed data, the first of
// which is written before the start state is kept, as a constructor would.
asm(R"(
  .data
  .balign 32
  .globl linked_data_start, linked_data_end
linked_data_start:
  .ascii "start state 0123"
linked_data_end:
  .bss
  .balign 4096
  .globl linked_bss_start, linked_bss_end
linked_bss_start:
  .zero 3 * 4096
linked_bss_end:
)");
extern "C" char linked_data_start[], linked_data_end[], linked_bss_start[], linked_bss_end[];

namespace {

constexpr char kStartData[] = "start state 0123";
constexpr size_t kPage = 4096;

void KeepOnce() {
  static bool kept = [] {
    linked_bss_start[5] = 'c';
    return linked::KeepStartState();
  }();
  ASSERT_TRUE(kept);
}

void (*body)();

// Runs body in a child on this memory, as korvanus runs the interpreter:
// its exit status.
int InChild(void (*run)()) {
  body = run;
  struct clone_args args = {};
  args.flags = CLONE_CLEAR_SIGHAND;
  args.exit_signal = SIGCHLD;
  long pid = linked::CloneOnThisMemory(
      &args,
      [](void*) {
        linked::EnterChild();
        body();
        _exit(0);
      },
      nullptr);
  linked::LeaveChild();
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool AsTheStartLeftThem() {
  if (std::memcmp(linked_data_start, kStartData, linked_data_end - linked_data_start) != 0) {
    return false;
  }
  for (char* p = linked_bss_start; p < linked_bss_end; ++p) {
    if (*p != (p == linked_bss_start + 5 ? 'c' : 0)) return false;
  }
  return true;
}

TEST(LinkedChild, EachChildFindsTheDataAsTheStartLeftThem) {
  KeepOnce();
  ASSERT_EQ(linked_bss_end - linked_bss_start, static_cast<long>(3 * kPage));
  EXPECT_EQ(InChild([] {
              std::memset(linked_data_start, 'x', linked_data_end - linked_data_start);
              std::memset(linked_bss_start, 'y', linked_bss_end - linked_bss_start);
            }),
            0);
  EXPECT_FALSE(AsTheStartLeftThem());  // the child wrote to this very memory
  EXPECT_EQ(InChild([] { _exit(AsTheStartLeftThem() ? 0 : 1); }), 0);
  // A child that wrote to a page this process never had leaves it for the next.
  EXPECT_EQ(InChild([] { linked_bss_start[3 * kPage - 1] = 'z'; }), 0);
  EXPECT_EQ(InChild([] { _exit(AsTheStartLeftThem() ? 0 : 1); }), 0);
}

char* leftByChild[4];
char* volatile own;

// What this process's heap holds: its small blocks and its mapped ones.
size_t InUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(LinkedChild, WhatAChildAllocatesIsNeverThisProcesss) {
  KeepOnce();
  size_t before = InUse();
  EXPECT_EQ(InChild([] {
              for (char*& block : leftByChild) {
                block = new char[256 * 1024];
                std::memset(block, 'a', 256 * 1024);
              }
              for (int i = 0; i < 1000; ++i) delete[] new char[i + 1];
            }),
            0);
  EXPECT_EQ(InUse(), before);
  // Freeing here what a child allocated frees nothing of this process's.
  for (char* block : leftByChild) delete[] block;
  EXPECT_EQ(InUse(), before);
  // This process's own allocations are its heap's again.
  own = new char[256 * 1024];
  EXPECT_GT(InUse(), before);
  delete[] own;
}

}  // namespace
