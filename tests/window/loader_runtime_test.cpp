// The runtime pieces that the linked WebView2 loader calls (host/window/loader_runtime_win32.c),
// called the way code from Microsoft's compiler calls them: through their decorated names, with
// values live in the registers such code keeps there, and through the thread-local epoch that its
// inline fast path reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
extern uint64_t __security_cookie;
void _Init_thread_header(int* guard);
void _Init_thread_footer(int* guard);
void _Init_thread_abort(int* guard);
}
// Plain names for the decorated ones: operator new(size_t, const std::nothrow_t&), std::nothrow
// and msvcrt.dll's operator delete(void*), which frees what the loader allocates.
asm(".text\n"
    "lanjian_test_nothrow_new: jmp \"??2@YAPEAX_KAEBUnothrow_t@std@@@Z\"\n"
    "lanjian_test_delete: jmp \"??3@YAXPEAX@Z\"\n"
    ".data\n"
    ".p2align 3\n"
    "lanjian_test_nothrow_tag: .quad \"?nothrow@std@@3Unothrow_t@1@B\"\n"
    ".text\n");
extern "C" {
void* lanjian_test_nothrow_new(std::size_t size, const void* tag);
void lanjian_test_delete(void* block);
extern const void* const lanjian_test_nothrow_tag;
}

namespace {

// Calls __security_check_cookie as an epilogue does, with the function's result in RAX and XMM0;
// returns what RAX and XMM0 hold afterwards.
struct Kept {
  uint64_t rax;
  uint64_t xmm0;
};
Kept check_cookie_in_epilogue(uint64_t value) {
  Kept kept{};
  uint64_t rax = 0x1122334455667788ull;
  uint64_t xmm = 0x8877665544332211ull;
  asm volatile(
      "movq %[xmm], %%xmm0\n\t"
      "movq %[value], %%rcx\n\t"
      "movq %[rax], %%rax\n\t"
      "subq $40, %%rsp\n\t"
      "call __security_check_cookie\n\t"
      "addq $40, %%rsp\n\t"
      "movq %%rax, %[out_rax]\n\t"
      "movq %%xmm0, %[out_xmm]\n\t"
      : [out_rax] "=m"(kept.rax), [out_xmm] "=m"(kept.xmm0)
      : [value] "r"(value), [rax] "r"(rax), [xmm] "r"(xmm)
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "memory", "cc");
  return kept;
}

// This thread's _Init_thread_epoch, read as Microsoft's compiler reads it: the thread's block
// from the TLS array at gs:0x58, indexed by _tls_index, plus the section-relative offset.
int thread_epoch() {
  int epoch;
  asm volatile(
      "movl _tls_index(%%rip), %%ecx\n\t"
      "movq %%gs:0x58, %%rdx\n\t"
      "movq (%%rdx,%%rcx,8), %%rdx\n\t"
      "movl _Init_thread_epoch@SECREL32(%%rdx), %0\n\t"
      : "=r"(epoch)
      :
      : "rcx", "rdx");
  return epoch;
}

TEST(LoaderRuntime, StackCookieIsRandomAndItsCheckKeepsTheResultRegisters) {
  EXPECT_NE(__security_cookie, 0x00002B992DDFA232ull);
  EXPECT_NE(__security_cookie, 0u);
  EXPECT_EQ(__security_cookie >> 48, 0u);
  const Kept kept = check_cookie_in_epilogue(__security_cookie);
  EXPECT_EQ(kept.rax, 0x1122334455667788ull);
  EXPECT_EQ(kept.xmm0, 0x8877665544332211ull);
}

TEST(LoaderRuntime, AnOverwrittenCookieEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(check_cookie_in_epilogue(__security_cookie ^ 1), "");
}

TEST(LoaderRuntime, NothrowNewGivesNullInsteadOfThrowing) {
  const void* tag = lanjian_test_nothrow_tag;
  void* empty = lanjian_test_nothrow_new(0, tag);
  ASSERT_NE(empty, nullptr);
  void* block = lanjian_test_nothrow_new(64, tag);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 64);
  EXPECT_EQ(lanjian_test_nothrow_new(SIZE_MAX / 2, tag), nullptr);
  lanjian_test_delete(block);
  lanjian_test_delete(empty);
}

// Microsoft's guarded initialisation of a function-local static, as its compiler emits it.
int guarded_static(int* guard, std::atomic<int>* runs, int* value) {
  if (*guard > thread_epoch()) {
    _Init_thread_header(guard);
    if (*guard == -1) {
      runs->fetch_add(1);
      Sleep(20);  // others arrive while this thread initialises
      *value = 42;
      _Init_thread_footer(guard);
    }
  }
  return *value;
}

TEST(LoaderRuntime, AFunctionLocalStaticIsInitialisedOnceAcrossThreads) {
  EXPECT_EQ(thread_epoch(), INT_MIN);
  int guard = 0;
  int value = 0;
  std::atomic<int> runs{0};
  std::vector<int> seen(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(thread_epoch(), INT_MIN);  // every thread's block starts from the template
      seen[i] = guarded_static(&guard, &runs, &value);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  for (int got : seen) EXPECT_EQ(got, 42);
  // Finished: the fast path skips the header from now on.
  EXPECT_LE(guard, thread_epoch());
}

TEST(LoaderRuntime, AnAbortedInitialisationRunsAgain) {
  int guard = 0;
  _Init_thread_header(&guard);
  ASSERT_EQ(guard, -1);
  _Init_thread_abort(&guard);
  EXPECT_EQ(guard, 0);
  _Init_thread_header(&guard);
  EXPECT_EQ(guard, -1);
  _Init_thread_footer(&guard);
  EXPECT_LE(guard, thread_epoch());
}

}  // namespace
