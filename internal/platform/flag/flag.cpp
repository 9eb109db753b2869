/*
 * Keeps text flags in a map keyed by name and fills them from an argument list. Flags are defined
 * first; Parse then looks up each name, overwrites the stored value in place and leaves the
 * remaining arguments in args_. Errors other than the help request go through fail, which writes
 * the message and usage before returning.
 */
#include "internal/platform/flag/flag.hpp"

#include <unistd.h>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/unicode/text.hpp"

namespace platform::flag {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

const std::string& FlagSet::String(const std::string& name, std::string value, std::string usage) {
  // Map nodes stay put when others are inserted, which keeps the returned reference good; defining
  // a name twice reuses its node and resets it.
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.defValue = value;
  f.value = std::move(value);
  return f.value;
}

void FlagSet::SetOutput(Writer out) { out_ = std::move(out); }

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  (void)fs::WriteAll(STDERR_FILENO, text, "standard error");  // nothing to report a failure to
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    text += "  -" + name + " string\n";
    text += "    \t" + f.usage + " (default " + unicode::Quote(f.defValue) + ")\n";
  }
  return text;
}

Error FlagSet::fail(std::string message) {
  write(message + "\n" + Usage());
  return Error::New(std::move(message));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    ++i;
    if (arg == "--") {
      break;
    }
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return fail("bad flag syntax: " + arg);
    }
    std::string_view value;
    bool hasValue = false;
    // The first '=' splits, so "-x=a=b" gives x the value "a=b"; "-x=" gives an empty value that
    // still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      if (name == "help" || name == "h") {
        write(Usage());
        return ErrHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) {
        args_.clear();
        return fail("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like: "-a -b" sets a to "-b".
      value = args[i++];
    }
    it->second.value.assign(value);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace platform::flag
