// ISA-L's entry points as this program calls them. On 64-bit Windows, xmm6 to xmm15 belong to
// the caller, yet ISA-L's compressor and decompressor hand some of them back altered (the
// upper halves of xmm7 to xmm14 after compressing data that compresses), so that whatever the
// caller kept there (a constant, a size, a pointer) is wrong from then on. Each call goes
// through a function that declares those registers its own: the compiler saves them on entry
// and restores them on return, around ISA-L.
#pragma once

#include <isa-l.h>

namespace orvek::image {

#if defined(_WIN32) && defined(__x86_64__)
#define ORVEK_ISAL_KEEPS_CALLER_XMM \
  asm volatile("" ::: "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15")
#else
#define ORVEK_ISAL_KEEPS_CALLER_XMM
#endif

[[gnu::noinline]] inline int isal_deflate_stateless_kept(isal_zstream* stream) {
  const int status = isal_deflate_stateless(stream);
  ORVEK_ISAL_KEEPS_CALLER_XMM;
  return status;
}

[[gnu::noinline]] inline int isal_inflate_kept(inflate_state* state) {
  const int status = isal_inflate(state);
  ORVEK_ISAL_KEEPS_CALLER_XMM;
  return status;
}

#undef ORVEK_ISAL_KEEPS_CALLER_XMM

}  // namespace orvek::image
