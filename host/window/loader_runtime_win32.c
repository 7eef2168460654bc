/* The few pieces of Microsoft's C++ runtime that the statically linked WebView2 loader
   (WebView2LoaderStatic.lib, built with Microsoft's compiler) calls and that the MinGW runtime does
   not have: the stack cookie and its check, nothrow operator new with its std::nothrow object, and
   the guards of thread-safe function-local statics. They keep Microsoft's calling contracts; the
   loader's other runtime calls (operator delete, new[], delete[], wide-string functions) resolve
   to msvcrt.dll's own exports. */
#include <windows.h>

#include <bcrypt.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

/* --- Stack cookie ---------------------------------------------------------------------------
   A function that keeps a buffer on its stack stores __security_cookie XOR its stack pointer in
   its frame and, before it returns, passes that value XOR the stack pointer to
   __security_check_cookie with its return value already in RAX (or XMM0). So the check may change
   RCX and the flags only; a mismatch ends the process at once, as Microsoft's runtime does. The
   cookie gets random bytes before main (no loader frame is live then), with the top 16 bits clear
   as in Microsoft's runtime. */
uint64_t __security_cookie = 0x00002B992DDFA232ull;

__asm__(
    ".text\n"
    ".globl __security_check_cookie\n"
    ".def __security_check_cookie; .scl 2; .type 32; .endef\n"
    ".p2align 4\n"
    "__security_check_cookie:\n"
    "  cmpq __security_cookie(%rip), %rcx\n"
    "  jne 1f\n"
    "  ret\n"
    "1:\n"
    "  movl $2, %ecx\n" /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */
    "  int $0x29\n"     /* __fastfail: never returns */
    "  ud2\n");

static void __attribute__((constructor)) lanjian_init_security_cookie(void) {
  uint64_t cookie = 0;
  if (BCryptGenRandom(NULL, (PUCHAR)&cookie, sizeof cookie, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    cookie = (uint64_t)GetTickCount64() ^ ((uint64_t)GetCurrentProcessId() << 32) ^
             (uint64_t)(uintptr_t)&cookie;
  cookie &= 0x0000FFFFFFFFFFFFull;
  if (cookie == 0 || cookie == 0x00002B992DDFA232ull) cookie ^= 0x0000A5A55A5A1234ull;
  __security_cookie = cookie;
}

/* --- operator new(size_t, const std::nothrow_t&) ----------------------------------------------
   Null instead of an exception when memory runs out. The loader frees with msvcrt.dll's
   operator delete, which is free() of the same heap. */
__asm__(
    ".section .rdata,\"dr\"\n"
    ".globl \"?nothrow@std@@3Unothrow_t@1@B\"\n"
    "\"?nothrow@std@@3Unothrow_t@1@B\":\n"
    "  .byte 0\n"
    ".text\n");

void* lanjian_nothrow_new(size_t size, const void* tag) {
  (void)tag;
  return malloc(size ? size : 1);
}
__asm__(
    ".globl \"??2@YAPEAX_KAEBUnothrow_t@std@@@Z\"\n"
    ".set \"??2@YAPEAX_KAEBUnothrow_t@std@@@Z\", lanjian_nothrow_new\n");

/* --- Thread-safe function-local statics ---------------------------------------------------------
   Microsoft's compiler guards each such static with an int: 0 before its initialisation, -1 while
   one thread runs it, and afterwards a value at most every thread's _Init_thread_epoch. Its inline
   fast path reads the thread's epoch (a thread-local int, reached through _tls_index) and skips
   the initialisation when the guard is not above it; otherwise it calls _Init_thread_header, runs
   the initialisation if the guard is then -1, and calls _Init_thread_footer. Here every thread's
   epoch stays INT_MIN and a finished guard is INT_MIN, so a finished static takes the fast path
   on every thread, and the header waits out another thread's initialisation under one lock. */
__asm__(
    ".section .tls$,\"dw\"\n"
    ".globl _Init_thread_epoch\n"
    ".p2align 2\n"
    "_Init_thread_epoch:\n"
    "  .long 0x80000000\n"
    ".text\n");

static SRWLOCK lanjian_static_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE lanjian_static_done = CONDITION_VARIABLE_INIT;

void _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&lanjian_static_lock);
  for (;;) {
    if (*guard == 0) {
      *guard = -1;  // this thread initialises it
      break;
    }
    if (*guard != -1) break;  // finished meanwhile: the caller sees a guard other than -1
    SleepConditionVariableSRW(&lanjian_static_done, &lanjian_static_lock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&lanjian_static_lock);
}

void _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&lanjian_static_lock);
  *guard = INT_MIN;
  ReleaseSRWLockExclusive(&lanjian_static_lock);
  WakeAllConditionVariable(&lanjian_static_done);
}

/* The initialisation threw: the static is uninitialised again and the next caller retries. */
void _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&lanjian_static_lock);
  *guard = 0;
  ReleaseSRWLockExclusive(&lanjian_static_lock);
  WakeAllConditionVariable(&lanjian_static_done);
}
