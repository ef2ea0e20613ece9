// A small command-line parser for text flags: one or two leading dashes, the
// value after "=" or as the next argument; parsing stops at the first
// argument that is not a flag, or after a bare "--".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text flag; the returned reference holds its value after Parse.
  std::string& String(const std::string& name, std::string default_value,
                      std::string help);

  enum class Status {
    kOK,
    kHelp,   // -h or -help: the usage summary was printed
    kError,  // an error line and the usage summary were printed
  };

  // Parses `args` (without the program name); messages go to `err`.
  Status Parse(const std::vector<std::string>& args, FILE* err);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  void PrintUsage(FILE* out) const;

 private:
  struct Flag {
    std::string value;
    std::string default_value;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarsel::flags
