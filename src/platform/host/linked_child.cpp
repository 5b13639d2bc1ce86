#include "linked_child.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The ranges the linker gathers the linked interpreter's writable data in
// (linked_state.ld.in); null in a program linked without them.
extern "C" {
[[gnu::weak]] extern char linked_data_start[], linked_data_end[];
[[gnu::weak]] extern char linked_bss_start[], linked_bss_end[];
}

namespace linked {
namespace {

// The interpreter's data as the start left them, span by span: its
// initialised data, and its zeroed data but for the whole pages the program
// has never written (constructors write to some), which are still zero.
struct Kept {
  char* at;
  std::vector<char> bytes;
};
std::vector<Kept> kept;
struct Pages {
  char* at;
  std::size_t size;
};
std::vector<Pages> unwritten;
bool keeping = false;

void Keep(char* from, char* to) {
  if (from < to) kept.push_back({from, std::vector<char>(from, to)});
}

// The runs of pages in [from, to) that the program has never written:
// neither in memory nor in swap, nor a file's, as /proc/self/pagemap tells
// (reading them would bring each in); none where it cannot tell.
std::vector<Pages> UnwrittenPages(char* from, char* to, std::size_t page) {
  std::vector<Pages> runs;
  std::size_t count = from < to ? static_cast<std::size_t>(to - from) / page : 0;
  std::vector<uint64_t> entries(count);
  int map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (map < 0) return runs;
  off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(from) / page * sizeof(uint64_t));
  ssize_t size = static_cast<ssize_t>(count * sizeof(uint64_t));
  bool read = pread(map, entries.data(), count * sizeof(uint64_t), at) == size;
  close(map);
  constexpr uint64_t kInMemory = uint64_t{1} << 63, kSwapped = uint64_t{1} << 62,
                     kFilePage = uint64_t{1} << 61;
  for (std::size_t i = 0; read && i < count; ++i) {
    if (entries[i] & (kInMemory | kSwapped | kFilePage)) continue;
    char* p = from + i * page;
    if (!runs.empty() && runs.back().at + runs.back().size == p) {
      runs.back().size += page;
    } else {
      runs.push_back({p, page});
    }
  }
  return runs;
}

// The children's heap: reserved, not committed; a child takes it from the
// start, and the pages one child has touched are there for the next. Past
// its end a child takes from this process's heap.
constexpr size_t kHeapSize = size_t{64} << 20;
char* heapStart = nullptr;
char* heapEnd = nullptr;
char* heapNext = nullptr;
bool inChild = false;

// The children's stack, as large as a new process's may grow (up to a
// bound where that is unlimited), reserved like the heap, above a page
// that no access reaches: a child that overflows it is ended, as a new
// process of the interpreter would be.
constexpr size_t kMostStack = size_t{64} << 20;
char* stackBase = nullptr;
size_t stackSize = 0;

bool ReserveStack(std::size_t page) {
  struct rlimit limit;
  std::size_t size = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur < kMostStack
                         ? static_cast<std::size_t>(limit.rlim_cur)
                         : kMostStack;
  size = std::max((size + page - 1) / page * page, page);
  void* reserved = mmap(nullptr, size + page, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return false;
  stackBase = static_cast<char*>(reserved) + page;
  stackSize = size;
  return mprotect(stackBase, size, PROT_READ | PROT_WRITE) == 0;
}

void* FromChildHeap(std::size_t size) {
  constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  if (!inChild || size > kHeapSize) return nullptr;
  std::size_t rounded = size == 0 ? kAlignment : (size + kAlignment - 1) & ~(kAlignment - 1);
  if (rounded > static_cast<std::size_t>(heapEnd - heapNext)) return nullptr;
  void* taken = heapNext;
  heapNext += rounded;
  return taken;
}

bool InChildHeap(const void* p) {
  return heapStart != nullptr && p >= heapStart && p < heapEnd;
}

}  // namespace

bool KeepStartState() {
  if (linked_data_start == nullptr || linked_bss_start == nullptr) return false;
  if (keeping) return true;
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (!ReserveStack(page)) return false;
  void* heap = mmap(nullptr, kHeapSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (heap == MAP_FAILED) return false;
  heapStart = heapNext = static_cast<char*>(heap);
  heapEnd = heapStart + kHeapSize;
  Keep(linked_data_start, linked_data_end);
  char* first = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(linked_bss_start) + page - 1) /
                                        page * page);
  char* last = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(linked_bss_end) / page * page);
  unwritten = UnwrittenPages(first, last, page);
  char* at = linked_bss_start;
  for (const Pages& run : unwritten) {
    Keep(at, run.at);
    at = run.at + run.size;
  }
  Keep(at, linked_bss_end);
  keeping = true;
  return true;
}

// Pages dropped are zero again, whatever a child left there.
void EnterChild() {
  for (const Kept& span : kept) std::memcpy(span.at, span.bytes.data(), span.bytes.size());
  for (const Pages& run : unwritten) madvise(run.at, run.size, MADV_DONTNEED);
  heapNext = heapStart;
  inChild = true;
}

long CloneOnThisMemory(struct clone_args* args, void (*child)(void* data), void* data,
                       int* ended) {
#if defined(__x86_64__)
  if (stackBase == nullptr) return -ENOSYS;
  args->flags |= CLONE_VM;
  // No signal at its end: a child on this memory is followed by debuggers
  // (ptrace's clone event) as a thread is, its breakpoints this process's
  // too, where a child that ends with SIGCHLD would be taken for a fork and
  // have them taken out of the memory both share. It is waited for with
  // __WALL, and never reaped before that, even where SIGCHLD is ignored.
  args->exit_signal = 0;
  args->stack = reinterpret_cast<uintptr_t>(stackBase);
  args->stack_size = stackSize;
  long result;
  register void (*function)(void*) asm("r12") = child;
  register void* argument asm("r13") = data;
  // The child starts at the top of its own stack and calls child, which
  // never returns.
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "andq $-16, %%rsp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "ud2\n"
      "1:"
      : "=a"(result)
      : "0"(long{SYS_clone3}), "D"(args), "S"(sizeof *args), "r"(function), "r"(argument)
      : "rcx", "r11", "memory", "cc");
  if (result < 0) return result;
  // Nothing but the wait while the child runs on this memory: the call
  // fails (and writes errno, which the child shares) only where a handler
  // interrupts it, and a stop and its continuation restart it.
  long reaped;
  do {
    reaped = syscall(SYS_wait4, result, ended, __WALL, nullptr);
  } while (reaped < 0 && errno == EINTR);
  inChild = false;  // this process's own heap again
  return result;
#else
  (void)args;
  (void)child;
  (void)data;
  (void)ended;
  return -ENOSYS;
#endif
}

}  // namespace linked

// Every allocation of the program comes here: a child's from its own heap,
// where freeing is nothing, as the child's end frees it all.
void* operator new(std::size_t size) {
  if (void* taken = linked::FromChildHeap(size)) return taken;
  for (;;) {
    if (void* taken = std::malloc(size == 0 ? 1 : size)) return taken;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (!linked::InChildHeap(p)) std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
