#include "image/contenthash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvek::image {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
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

// The digest over the byte count and the digests of the runs.
Digest root_digest(std::uint64_t length, const std::vector<Digest>& runs) {
  Sha256 root;
  std::uint8_t count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(length >> (8 * i));
  root.update(count);
  for (const Digest& digest : runs) root.update(digest);
  return root.finish();
}

}  // namespace

Digest content_digest(std::span<const std::uint8_t> bytes, std::size_t threads) {
  const std::size_t runs = (bytes.size() + CONTENT_HASH_RUN - 1) / CONTENT_HASH_RUN;
  std::vector<Digest> digests(runs);
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t run; (run = next.fetch_add(1)) < runs;) {
        const std::size_t from = run * CONTENT_HASH_RUN;
        digests[run] = sha256(bytes.subspan(from, std::min(CONTENT_HASH_RUN, bytes.size() - from)));
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      failure = std::current_exception();
      next = runs;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < std::min(threads, runs); ++i) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return root_digest(bytes.size(), digests);
}

void ContentHasher::update(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), CONTENT_HASH_RUN - run_bytes_);
    run_->update(bytes.first(take));
    run_bytes_ += take;
    bytes = bytes.subspan(take);
    if (run_bytes_ == CONTENT_HASH_RUN) {
      runs_.push_back(run_->finish());
      run_ = std::make_unique<Sha256>();
      run_bytes_ = 0;
    }
  }
}

Digest ContentHasher::finish() {
  if (run_bytes_ > 0) runs_.push_back(run_->finish());
  return root_digest(total_, runs_);
}

}  // namespace orvek::image
