/*
 * Checks that calls into the ISA-L compressor and decompressor give back xmm6 to xmm15 as they
 * found them, which the 64-bit Windows calling convention demands. around() loads known values
 * from one global array, runs a job through a plain function pointer and stores what the registers
 * then hold into a second array. The jobs take their arguments and leave their results in small
 * structs behind a void pointer. The second array is overwritten by the next call, so
 * expect_xmm_kept() must run right after each one.
 */
#include "image/isalcall.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gzipmember.h"
#include "image/gzipwriter.h"
#include "image/memberinflate.h"

namespace orvek::image {
namespace {

using namespace orvek::image::testing;

#if defined(_WIN32) && defined(__x86_64__)
// xmm6 to xmm15 are the caller's on 64-bit Windows: whatever it kept there must come back.
extern "C" {
// Row i belongs to register xmm(6 + i) and lies at byte offset 16 * i, the offsets written out in
// the assembly. C linkage keeps the names unmangled so that the assembly can refer to them, and
// movdqa faults on an address that is not a multiple of 16.
alignas(16) std::uint64_t orvek_test_xmm_before[10][2];
alignas(16) std::uint64_t orvek_test_xmm_after[10][2];
}

// Loads xmm6..xmm15 with orvek_test_xmm_before, calls `job(arg)` (which must keep them, as any
// function there must) and stores what they then hold into orvek_test_xmm_after, all in one
// block that the compiler cannot put anything of its own into.
void around(void (*job)(void*), void* arg) {
  // The old stack pointer waits in r12, which the callee must preserve. The stack is then aligned
  // to 16 bytes and lowered by the 32 bytes a Windows callee may use as its own. The argument goes
  // in rcx; rax and rcx are marked as changed because the callee may overwrite them. Listing xmm6
  // to xmm15 as clobbered makes the compiler restore them for the caller of around().
  asm volatile(
      "movdqa orvek_test_xmm_before+0(%%rip), %%xmm6\n\tmovdqa orvek_test_xmm_before+16(%%rip), %%xmm7\n\t"
      "movdqa orvek_test_xmm_before+32(%%rip), %%xmm8\n\tmovdqa orvek_test_xmm_before+48(%%rip), %%xmm9\n\t"
      "movdqa orvek_test_xmm_before+64(%%rip), %%xmm10\n\tmovdqa orvek_test_xmm_before+80(%%rip), %%xmm11\n\t"
      "movdqa orvek_test_xmm_before+96(%%rip), %%xmm12\n\tmovdqa orvek_test_xmm_before+112(%%rip), %%xmm13\n\t"
      "movdqa orvek_test_xmm_before+128(%%rip), %%xmm14\n\tmovdqa orvek_test_xmm_before+144(%%rip), %%xmm15\n\t"
      "mov %%rsp, %%r12\n\tand $-16, %%rsp\n\tsub $32, %%rsp\n\tcall *%%rax\n\tmov %%r12, %%rsp\n\t"
      "movdqa %%xmm6, orvek_test_xmm_after+0(%%rip)\n\tmovdqa %%xmm7, orvek_test_xmm_after+16(%%rip)\n\t"
      "movdqa %%xmm8, orvek_test_xmm_after+32(%%rip)\n\tmovdqa %%xmm9, orvek_test_xmm_after+48(%%rip)\n\t"
      "movdqa %%xmm10, orvek_test_xmm_after+64(%%rip)\n\tmovdqa %%xmm11, orvek_test_xmm_after+80(%%rip)\n\t"
      "movdqa %%xmm12, orvek_test_xmm_after+96(%%rip)\n\tmovdqa %%xmm13, orvek_test_xmm_after+112(%%rip)\n\t"
      "movdqa %%xmm14, orvek_test_xmm_after+128(%%rip)\n\tmovdqa %%xmm15, orvek_test_xmm_after+144(%%rip)"
      : "+a"(job), "+c"(arg)
      :
      : "rdx", "r8", "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

struct Deflate {
  isal_zstream* stream;
  // Stays at -1 unless the job ran, so a call that never happened cannot pass for COMP_OK.
  int status = -1;
};
void run_deflate(void* arg) {
  auto* job = static_cast<Deflate*>(arg);
  job->status = isal_deflate_stateless_kept(job->stream);
}

struct Inflate {
  MemberInflater* inflater;
  const Bytes* member;
  std::uint64_t raw_size;
  bool held = false;
};
void run_inflate(void* arg) {
  auto* job = static_cast<Inflate*>(arg);
  job->held = job->inflater->add(*job->member, job->raw_size);
}

void expect_xmm_kept(const char* what) {
  for (int i = 0; i < 10; ++i) {
    for (int lane = 0; lane < 2; ++lane) {
      EXPECT_EQ(orvek_test_xmm_after[i][lane], orvek_test_xmm_before[i][lane])
          << "xmm" << i + 6 << " lane " << lane << " after " << what;
    }
  }
}
#endif

TEST(IsalCalls, KeepTheCallersXmmRegistersOnWindows) {
#if defined(_WIN32) && defined(__x86_64__)
  const Bytes text = text_bytes(65536, 21);
  for (std::uint64_t i = 0; i < 10; ++i) {
    // Each register and lane gets a value of its own, so a swap shows up as well as a loss: xmm7
    // holds 0x1111111100000001 in lane 0 and 0x2222222200000001 in lane 1.
    orvek_test_xmm_before[i][0] = 0x1111111100000000u + i;
    orvek_test_xmm_before[i][1] = 0x2222222200000000u + i;
  }
  for (int level = 1; level <= ISAL_DEF_MAX_LEVEL; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Stateless deflate has to fit all its output in a single call, so the buffer is twice the
    // input, 131072 bytes. The level buffer is sized once by the level 3 constant and used at each
    // level of the loop.
    std::vector<std::uint8_t> out(2 * text.size()), level_buffer(ISAL_DEF_LVL3_SMALL);
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = level_buffer.data();
    stream.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    // The field is not const although the library only reads the input.
    stream.next_in = const_cast<std::uint8_t*>(text.data());
    stream.avail_in = static_cast<std::uint32_t>(text.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    stream.end_of_stream = 1;
    Deflate deflate{&stream};
    around(run_deflate, &deflate);
    ASSERT_EQ(deflate.status, COMP_OK);
    EXPECT_LT(stream.total_out, text.size() / 4);  // text: the compressing path ran
    expect_xmm_kept("deflating");
    // And the decompressor, on a gzip member of the same text.
    const Bytes member = read_all(*compress(text, level, 1));
    ChunkInMemory chunk(text);
    MemberInflater inflater(chunk);
    Inflate inflate{&inflater, &member, text.size()};
    around(run_inflate, &inflate);
    // These two show that the member was really inflated and matched the text; a call that gave up
    // early would say little about the registers.
    EXPECT_TRUE(inflate.held);
    EXPECT_TRUE(inflater.whole());
    expect_xmm_kept("inflating");
  }
#else
  GTEST_SKIP() << "xmm6 to xmm15 are the caller's on 64-bit Windows only";
#endif
}

}  // namespace
}  // namespace orvek::image
