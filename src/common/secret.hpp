#pragma once
// Containers for key material: every byte is overwritten with zeros before
// the memory is released, on every path.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvane {

// Overwrites memory in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// True when both spans hold the same bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Allocator that wipes memory before handing it back, for vectors of secrets.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>& /*other*/) const noexcept { return true; }
};

// A growable byte buffer for secrets (plaintexts, derived key material).
using SecretVector = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A fixed-size secret (a key, a chain key) that wipes itself on destruction.
// Copyable because crypto operations work on a copy and commit it on success;
// every copy wipes itself too.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t size_bytes = N;

  SecretBytes() noexcept { bytes_.fill(0); }
  explicit SecretBytes(const std::array<std::uint8_t, N>& bytes) noexcept : bytes_(bytes) {}
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) noexcept = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
  std::array<std::uint8_t, N>& array() noexcept { return bytes_; }

  // Constant-time comparison, so equality checks leak nothing about the key.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace quorvane
