/*
 * Keeps text flags in a map by name and fills them from the command line. String registers a flag
 * and returns a reference to its stored value; Parse overwrites that value in place, so flags must
 * be defined before parsing. Errors and help requests print the usage summary, in name order.
 */
#include "core/flags/flags.h"

#include <cstdio>

namespace tarsel::flags {

std::string& FlagSet::String(const std::string& name, std::string default_value,
                             std::string help) {
  // Map entries do not move, so references returned earlier stay valid as flags are added;
  // defining a name again resets the same entry.
  Flag& f = flags_[name];
  f.value = default_value;
  f.default_value = std::move(default_value);
  f.help = std::move(help);
  return f.value;
}

void FlagSet::PrintUsage(FILE* out) const {
  std::fprintf(out, "Usage of %s:\n", program_.c_str());
  for (const auto& [name, f] : flags_) {
    std::fprintf(out, "  -%s string\n    \t%s", name.c_str(), f.help.c_str());
    if (!f.default_value.empty())
      std::fprintf(out, " (default \"%s\")", f.default_value.c_str());
    std::fprintf(out, "\n");
  }
}

FlagSet::Status FlagSet::Parse(const std::vector<std::string>& args,
                               FILE* err) {
  auto fail = [&](const std::string& msg) {
    std::fprintf(err, "%s\n", msg.c_str());
    PrintUsage(err);
    return Status::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not a flag ("-" included)
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + std::string(a));
    std::string value;
    bool has_value = false;
    // Splits at the first "=": "--a=b=c" sets a to "b=c", and "-a=" sets it to empty text.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only for undefined names, so a program can define its own h or help.
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return Status::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size())
        return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it is, even with a leading dash.
      value = args[++i];
    }
    it->second.value = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Status::kOK;
}

}  // namespace tarsel::flags
