#pragma once
// Ordered HTTP header fields with case-insensitive names. No Asio here.
// Not thread safe: a Header belongs to one request or response.
//
// The bytes of every name and value live in an arena owned by the Header,
// and a Field's views stay valid until the Header is cleared or destroyed,
// also across Add, Set, Del and moves of the Header. A Header moved from is
// empty. Each thread keeps a few freed first blocks for the next heads it
// builds: a usual head costs that one block, which also holds the array of
// the first fields.
//
// A received head (Receive) is kept as its bytes came, start line and line
// ends included, and its fields are views into them: it costs its own size
// plus one Field (two views) per field, whatever their number. The array of
// a head of many fields is sized once, from the head's line count; past its
// room it grows by half. A header may count what it holds past its first
// block against a HeadBudget.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/platform/ascii/ascii.hpp"
#include "internal/platform/http/wire/head_budget.hpp"

namespace platform::http {

// ASCII case-insensitive equality, as header names and tokens compare.
// Inline: every field lookup calls it, mostly to find the lengths differ.
inline bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i];
    const char y = b[i];
    if (x != y) {
      if (ascii::Lower(x) != ascii::Lower(y)) {
        return false;
      }
    }
  }
  return true;
}

// Where a field's name and value lie in its head's bytes: the index a
// parser keeps of a head it reads, a few words per field.
struct FieldIndex {
  std::uint32_t nameAt = 0;
  std::uint32_t nameLen : 31 = 0;
  // The value was joined from folded lines and rewritten in place: the
  // field's line is no longer the bytes that came.
  std::uint32_t folded : 1 = 0;
  std::uint32_t valueAt = 0;
  std::uint32_t valueLen = 0;
};

class Header {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // Appends a field; names keep the case they were given.
  void Add(std::string_view name, std::string_view value);
  // Like Add, unless the budget the header counts against cannot take the
  // bytes it would need: false, and nothing added, then.
  bool TryAdd(std::string_view name, std::string_view value);

  // Receiving a head, in three steps: Receive drops every field and makes
  // room for `fields` fields (0 when not known), counted against budget
  // (nullptr: none) as is whatever the header takes later; the parser adds
  // each field it finds in input with AddReceived; Keep then copies the head
  // from the front of input and points the fields into the copy. Until Keep,
  // fields are views into input as the parser saw it. Receive and Keep
  // return false, with the header left empty, when the budget cannot take
  // what they need.
  bool Receive(std::size_t fields, HeadBudget* budget);
  // A field found in input: views into input are kept as they are until
  // Keep, anything else (a folded value the parser joined) is copied. The
  // parser has checked it: the name is a token and the value holds no CR,
  // LF or NUL, so that a line of the head can be passed on as it came
  // (wire::AppendFields).
  void AddReceived(std::string_view input, std::string_view name, std::string_view value);
  // head: the whole head, start line to the empty line that ends it, at the
  // front of the input the fields were found in.
  bool Keep(std::string_view head);
  // Receive, AddReceived and Keep in one step, for a parser whose index
  // gives every field as offsets into head (a folded value joined in
  // place, inside its own line): the head is copied and the fields point
  // into the copy. fields and budget as for Receive.
  bool Receive(std::string_view head, std::span<const FieldIndex> index, std::size_t fields,
               HeadBudget* budget);
  // The bytes of the received head as they came; empty for a header built
  // field by field. The fields need not match them once changed.
  std::string_view Received() const noexcept { return received_; }
  // Drops every field, and counts what the header takes from now on
  // against budget (nullptr: none).
  void CountAgainst(HeadBudget* budget) noexcept;
  // What the header counts against its budget now.
  std::size_t CountedBytes() const noexcept { return charge_.Bytes(); }
  // Replaces every field of that name by one field, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which drop(field) is true; the others keep their order.
  template <class Pred>
  void DelIf(Pred drop) {
    size_ = static_cast<std::uint32_t>(std::remove_if(fields_, fields_ + size_, drop) - fields_);
  }
  // The first value of that name, or nullptr.
  const std::string_view* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // Calls fn(value) for each value of that name, in order.
  template <class Fn>
  void ForEachValue(std::string_view name, Fn fn) const {
    for (const auto& f : *this) {
      if (EqualFold(f.name, name)) {
        fn(f.value);
      }
    }
  }
  // True when a value of that name, read as a comma-separated list, holds the
  // token (surrounding spaces and tabs ignored, compared case-insensitively).
  bool HasToken(std::string_view name, std::string_view token) const;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Drops every field and the arena with them (the budget stays).
  void clear() noexcept;
  const Field* begin() const noexcept { return fields_; }
  const Field* end() const noexcept { return fields_ + size_; }

 private:
  // A piece of the arena; the newest is first and owns the older ones.
  struct Block;
  struct BlockFree {
    void operator()(Block* b) const noexcept;
  };
  // A copy of s in the arena.
  std::string_view keep(std::string_view s);
  // Room for at least n fields: the first ones in the arena, more in an
  // array of their own. False when the budget refuses and !force.
  bool reserveFields(std::size_t n, bool force);
  // A new block of at least need bytes. False when the budget refuses and
  // !force.
  bool grow(std::size_t need, bool force);
  bool take(std::size_t n, bool force) noexcept;

  Field* fields_ = nullptr;  // in the arena, or ownFields_
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  std::unique_ptr<Field[]> ownFields_;
  std::unique_ptr<Block, BlockFree> blocks_;
  char* free_ = nullptr;  // the unused rest of the newest block
  std::size_t left_ = 0;
  std::string_view received_;
  HeadCharge charge_;
};

}  // namespace platform::http
