#include "image/contenthash.h"

#include <openssl/evp.h>
#include <xxhash.h>
#if defined(__x86_64__)
// The library's own entry points run its baseline (SSE2) code, which measured ten times
// slower inside the flasher than the vector code these pick for the processor at hand (a
// tenth of a second of CPU per 512 MiB named, in every job of a bench); the digests are the same.
#include <xxh_x86dispatch.h>
#endif

#include <new>
#include <stdexcept>

namespace orvek::image {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
  // A constructor that throws gets no destructor call, so both allocations are released here;
  // EVP_MD_CTX_free accepts null.
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->md);
    delete context_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_->md);
  delete context_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

namespace {

// XXH128_hash_t holds two 64-bit integers in host order; the canonical form is big-endian, so the
// digest's bytes don't depend on the machine.
ContentDigest canonical(XXH128_hash_t hash) {
  XXH128_canonical_t bytes;
  XXH128_canonicalFromHash(&bytes, hash);
  ContentDigest digest{};
  static_assert(sizeof bytes.digest == sizeof digest);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = bytes.digest[i];
  return digest;
}

}  // namespace

ContentDigest content_digest(std::span<const std::uint8_t> bytes) {
  return canonical(XXH3_128bits(bytes.data(), bytes.size()));
}

struct ContentHasher::State {
  State() : xxh(XXH3_createState()) {
    // ~State won't run after a throw here, hence the explicit free, which accepts null.
    if (xxh == nullptr || XXH3_128bits_reset(xxh) != XXH_OK) {
      XXH3_freeState(xxh);
      throw std::bad_alloc();
    }
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  XXH3_state_t* xxh;
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {}

// Defaulted here because unique_ptr needs the complete State to delete it.
ContentHasher::~ContentHasher() = default;

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
  if (XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size()) != XXH_OK) {
    throw std::runtime_error("XXH3 update failed");
  }
}

// Reading the digest leaves the XXH3 state unchanged, so update() may continue afterwards, unlike
// with Sha256.
ContentDigest ContentHasher::finish() const { return canonical(XXH3_128bits_digest(state_->xxh)); }

}  // namespace orvek::image
