// The child that runs on this process's memory (src/platform/host/
// linked_child.h), with ranges of this program's own standing for the
// linked interpreter's data: each child finds them as the start left them,
// and what a child allocates is never this process's, nor taken from the C
// library's heap.
#include "linked_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "dos_names.h"

// The C library's allocator, whose every call made while watching is
// counted: the library's own functions take from it too (a folder's
// listing, say), and a child that does so takes from this process's heap.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}
namespace {
bool watching = false;
int libraryHeapCalls = 0;
void Count() {
  if (watching) ++libraryHeapCalls;
}
}  // namespace
extern "C" {
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void free(void* p) {
  if (p != nullptr) Count();
  __libc_free(p);
}
}

// 16 bytes of initialised data; zeroed data from 100 bytes into a page to
// 200 bytes into the fourth after it. Before the start state is kept, a
// constructor would write to the first part page, the second whole page
// and the last part page: the first and third whole pages are never
// written.
asm(R"(
  .data
  .balign 32
  .globl linked_data_start, linked_data_end
linked_data_start:
  .ascii "start state 0123"
linked_data_end:
  .bss
  .balign 4096
  .skip 100
  .globl linked_bss_start, linked_bss_end
linked_bss_start:
  .zero 4096 - 100 + 3 * 4096 + 200
linked_bss_end:
)");
extern "C" char linked_data_start[], linked_data_end[], linked_bss_start[], linked_bss_end[];

namespace {

constexpr char kStartData[] = "start state 0123";
constexpr size_t kPage = 4096;
constexpr size_t kHead = kPage - 100;  // the first part page's bytes
constexpr size_t kWritten[] = {0, kHead + kPage + 7, kHead + 3 * kPage + 199};
constexpr char kWrittenByte[] = {'a', 'b', 'z'};

void KeepOnce() {
  static bool kept = [] {
    for (size_t i = 0; i < std::size(kWritten); ++i) linked_bss_start[kWritten[i]] = kWrittenByte[i];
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
  int status = 0;
  long pid = linked::CloneOnThisMemory(
      &args,
      [](void*) {
        linked::EnterChild();
        body();
        _exit(0);
      },
      nullptr, &status);
  if (pid < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool AsTheStartLeftThem() {
  if (std::memcmp(linked_data_start, kStartData, linked_data_end - linked_data_start) != 0) {
    return false;
  }
  for (size_t at = 0; at < static_cast<size_t>(linked_bss_end - linked_bss_start); ++at) {
    char expected = 0;
    for (size_t i = 0; i < std::size(kWritten); ++i) {
      if (at == kWritten[i]) expected = kWrittenByte[i];
    }
    if (linked_bss_start[at] != expected) return false;
  }
  return true;
}

TEST(LinkedChild, EachChildFindsTheDataAsTheStartLeftThem) {
  KeepOnce();
  EXPECT_EQ(InChild([] {
              std::memset(linked_data_start, 'x', linked_data_end - linked_data_start);
              std::memset(linked_bss_start, 'y', linked_bss_end - linked_bss_start);
            }),
            0);
  EXPECT_FALSE(AsTheStartLeftThem());  // the child wrote to this very memory
  EXPECT_EQ(InChild([] { _exit(AsTheStartLeftThem() ? 0 : 1); }), 0);
  // Nor does one that wrote only to a page never written before.
  EXPECT_EQ(InChild([] { linked_bss_start[kHead + 2 * kPage + 5] = 'y'; }), 0);
  EXPECT_EQ(InChild([] { _exit(AsTheStartLeftThem() ? 0 : 1); }), 0);
}

// What this process's heap holds: its small blocks and its mapped ones.
size_t InUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

char* leftByChild[4];
char* volatile own;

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
  // This process's own allocations are its heap's again, and freed there.
  own = new char[256 * 1024];
  EXPECT_GT(InUse(), before);
  delete[] own;
  EXPECT_EQ(InUse(), before);
}

TEST(LinkedChild, TheBlocksOfAChildsHeapDoNotOverlapAndAreAligned) {
  KeepOnce();
  EXPECT_EQ(InChild([] {
              char* blocks[64];
              for (size_t size = 1; size <= std::size(blocks); ++size) {
                blocks[size - 1] = new char[size];
                if (reinterpret_cast<uintptr_t>(blocks[size - 1]) %
                        __STDCPP_DEFAULT_NEW_ALIGNMENT__ != 0) {
                  _exit(2);
                }
                std::memset(blocks[size - 1], static_cast<int>(size), size);
              }
              for (size_t size = 1; size <= std::size(blocks); ++size) {
                for (size_t i = 0; i < size; ++i) {
                  if (blocks[size - 1][i] != static_cast<char>(size)) _exit(1);
                }
              }
            }),
            0);
}

char* pastTheEnd[65];  // MiB

TEST(LinkedChild, PastTheEndOfItsHeapAChildTakesFromThisProcesss) {
  KeepOnce();
  size_t before = InUse();
  EXPECT_EQ(InChild([] {
              for (char*& block : pastTheEnd) {
                block = new char[1 << 20];
                *block = 1;
              }
            }),
            0);
  EXPECT_GT(InUse(), before);
}

// The current folder, drive C:, as a child finds it at each depth: its
// name right, and nothing taken from the C library's heap, even where the
// name is longer than the kernel's getcwd gives.
TEST(LinkedChild, EachChildFindsTheCurrentFolderOffTheLibrarysHeap) {
  KeepOnce();
  char top[] = "/tmp/linked-child-XXXXXX";
  ASSERT_NE(mkdtemp(top), nullptr);
  int back = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(back, 0);
  ASSERT_EQ(chdir(top), 0);
  static std::string expected;
  expected = top;
  const std::string step(200, 'd');
  struct Case {
    const char* name;
    int steps;  // beneath the last case's folder
  };
  const Case cases[] = {
      {"a short name", 0}, {"a name just short of a page", 20}, {"a name past a page", 6}};
  int made = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.steps; ++i, ++made) {
      ASSERT_EQ(mkdir(step.c_str(), 0700), 0);
      ASSERT_EQ(chdir(step.c_str()), 0);
      expected += "/" + step;
    }
    libraryHeapCalls = 0;
    EXPECT_EQ(InChild([] {
                watching = true;
                std::string found = host::CurrentFolder();
                watching = false;
                _exit(found != expected ? 1 : libraryHeapCalls != 0 ? 2 : 0);
              }),
              0)
        << c.name << " (" << expected.size() << " bytes): 1 the name wrong, 2 the heap taken from";
  }
  EXPECT_GT(expected.size(), static_cast<size_t>(PATH_MAX));
  for (; made > 0; --made) {
    ASSERT_EQ(chdir(".."), 0);
    rmdir(step.c_str());
  }
  EXPECT_EQ(fchdir(back), 0);
  close(back);
  rmdir(top);
}

// What a child takes from its heap to find a new name beneath a folder,
// which it looks through for the name in other case: no more for a folder
// of thousands of entries than for one of a single entry, as a child frees
// nothing, and one that took for each entry would run past its heap into
// this process's in a large enough folder.
TEST(LinkedChild, AChildTakesNoMoreForANameInALargerFolder) {
  KeepOnce();
  char top[] = "/tmp/linked-child-XXXXXX";
  ASSERT_NE(mkdtemp(top), nullptr);
  struct Case {
    const char* folder;
    int entries;
  };
  const Case cases[] = {{"one", 1}, {"thousands", 3000}};
  static std::string name;
  static size_t taken[2];
  const std::string longName(60, 'n');
  for (int i = 0; i < 2; ++i) {
    std::string folder = std::string(top) + "/" + cases[i].folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int entry = 0; entry < cases[i].entries; ++entry) {
      std::string path = folder + "/" + longName + std::to_string(100000 + entry);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    name = folder + "/NEW.TXT";
    static int at;
    at = i;
    EXPECT_EQ(InChild([] {
                char* before = new char;
                host::HostName found;
                bool resolved = host::ResolveDosName(name.c_str(), &found).ok();
                char* after = new char;
                taken[at] = static_cast<size_t>(after - before);
                _exit(resolved ? 0 : 1);
              }),
              0);
  }
  EXPECT_LE(taken[1], taken[0] + 1024) << "for one entry: " << taken[0];
  std::filesystem::remove_all(top);
}

}  // namespace
