#include "linked_child.h"

#include <sys/mman.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// The ranges the linker gathers the linked interpreter's writable data in
// (linked_state.ld.in); null in a program linked without them.
extern "C" {
[[gnu::weak]] extern char linked_data_start[], linked_data_end[];
[[gnu::weak]] extern char linked_bss_start[], linked_bss_end[];
}

namespace linked {
namespace {

// The interpreter's data as the start left them: its initialised data,
// then its zeroed data, which constructors have written to since.
char* kept = nullptr;

size_t DataSize() { return static_cast<size_t>(linked_data_end - linked_data_start); }
size_t BssSize() { return static_cast<size_t>(linked_bss_end - linked_bss_start); }

// The children's heap: reserved, not committed; a child takes it from the
// start, and the pages one child has touched are there for the next. Past
// its end a child takes from this process's heap.
constexpr size_t kHeapSize = size_t{64} << 20;
char* heapStart = nullptr;
char* heapEnd = nullptr;
char* heapNext = nullptr;
bool inChild = false;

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
  if (kept == nullptr) {
    void* heap = mmap(nullptr, kHeapSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (heap == MAP_FAILED) return false;
    kept = static_cast<char*>(std::malloc(DataSize() + BssSize() + 1));
    if (kept == nullptr) {
      munmap(heap, kHeapSize);
      return false;
    }
    heapStart = heapNext = static_cast<char*>(heap);
    heapEnd = heapStart + kHeapSize;
  }
  std::memcpy(kept, linked_data_start, DataSize());
  std::memcpy(kept + DataSize(), linked_bss_start, BssSize());
  return true;
}

void EnterChild() {
  std::memcpy(linked_data_start, kept, DataSize());
  std::memcpy(linked_bss_start, kept + DataSize(), BssSize());
  heapNext = heapStart;
  inChild = true;
}

void LeaveChild() { inChild = false; }

long CloneOnThisMemory(struct clone_args* args, void (*child)(void* data), void* data) {
#if defined(__x86_64__)
  args->flags |= CLONE_VM | CLONE_VFORK;
  long result;
  register void (*function)(void*) asm("r12") = child;
  register void* argument asm("r13") = data;
  // The child comes back from the call on this stack: it steps past the
  // red zone below it and calls child, which never returns.
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "subq $128, %%rsp\n\t"
      "andq $-16, %%rsp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "ud2\n"
      "1:"
      : "=a"(result)
      : "0"(long{SYS_clone3}), "D"(args), "S"(sizeof *args), "r"(function), "r"(argument)
      : "rcx", "r11", "memory", "cc");
  return result;
#else
  (void)args;
  (void)child;
  (void)data;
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
