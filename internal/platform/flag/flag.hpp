#pragma once
// Command-line flags: a named set of text flags and their parser.
//
// Parse reads "-name value", "-name=value" and the same with two hyphens,
// stops at the first positional argument or after "--", and reports every
// failure as an error value; it never ends the process. Before returning a
// failure it writes the message and the usage text to its output (standard
// error unless changed), as the commands' users expect to see them.
// Thread safety: a FlagSet belongs to one thread; it is not copyable.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.hpp"

namespace platform::flag {

// Returned by Parse for -help, -h, --help and --h when no such flag is defined.
inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  // Receives all text the set writes (messages and usage).
  using Writer = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag. The returned reference stays valid as long as the
  // set and holds the default until Parse stores a value.
  const std::string& String(const std::string& name, std::string value, std::string usage);

  // Parses args (without the program or command name). On failure the
  // message and usage have already been written to the output.
  Error Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // "Usage of NAME:\n" and two lines per flag, sorted by name.
  std::string Usage() const;
  // Replaces the output; an empty writer restores standard error.
  void SetOutput(Writer out);

 private:
  struct Flag {
    std::string usage;
    std::string defValue;
    std::string value;
  };

  Error fail(std::string message);
  void write(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the usage text
  std::vector<std::string> args_;
  Writer out_;
};

}  // namespace platform::flag
