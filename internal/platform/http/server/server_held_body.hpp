#pragma once
// Private to the server: the response body bytes a response holds back
// before its head goes out, so that a short body gets a Content-Length.
// They live in a block recycled per thread, taken when the first byte is
// kept and given back when the response is done with it, so that neither a
// request nor an idle connection holds one of its own. A HEAD response
// counts its bytes without keeping them.
//
// Thread safety: as its connection's: created, used and destroyed on the
// connection's io_context thread only (the recycled blocks are per thread).

#include <cstddef>
#include <span>

namespace platform::http::detail {

class HeldBody {
 public:
  static constexpr std::size_t kSize = 4 * 1024;

  HeldBody() = default;
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;
  ~HeldBody() { Release(); }

  std::size_t Size() const noexcept { return len_; }
  // n more bytes fit.
  bool Fits(std::size_t n) const noexcept { return len_ + n <= kSize; }
  // Keeps data, which fits.
  void Keep(std::span<const char> data);
  // Counts n bytes, which fit, without keeping them.
  void Count(std::size_t n) noexcept { len_ += n; }
  // The bytes kept.
  std::span<const char> Bytes() const noexcept { return {block_, len_}; }
  // They went out: none is held, the block stays for more.
  void Clear() noexcept { len_ = 0; }
  // None is held, and the block goes back.
  void Release();
  // The memory held now.
  std::size_t HeldBytes() const noexcept { return block_ != nullptr ? kSize : 0; }

 private:
  char* block_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace platform::http::detail
