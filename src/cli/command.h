// The command-line parser: sub-commands under one root, long and one-letter
// flags, flags valid for every sub-command, required and mutually exclusive
// flags, generated help, and an initialisation hook that runs after flag
// parsing and before a command's own checks and action.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "structs/status.h"

namespace brimlet::cli {

class Flag : public config::BoundFlag {
 public:
  enum class Kind { kString, kBool, kInt };

  Flag(Kind kind, std::string name, char shorthand, std::string usage)
      : kind_(kind), name_(std::move(name)), short_(shorthand), usage_(std::move(usage)) {}

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  char shorthand() const { return short_; }
  const std::string& usage() const { return usage_; }

  bool Changed() const override { return changed_; }
  std::any Value() const override;

  // Parses and stores a value given on the command line.
  Status Set(const std::string& text);
  std::string DefaultText() const;

  std::string str;
  bool boolean = false;
  int64_t integer = 0;

 private:
  Kind kind_;
  std::string name_;
  char short_;
  std::string usage_;
  bool changed_ = false;
  std::string default_text_;
  friend class FlagSet;
};

class FlagSet {
 public:
  std::shared_ptr<Flag> String(const std::string& name, char shorthand,
                               const std::string& def, const std::string& usage);
  std::shared_ptr<Flag> Bool(const std::string& name, char shorthand, bool def,
                             const std::string& usage);
  std::shared_ptr<Flag> Int(const std::string& name, char shorthand, int64_t def,
                            const std::string& usage);
  std::shared_ptr<Flag> Lookup(const std::string& name) const;
  std::shared_ptr<Flag> LookupShort(char c) const;
  const std::vector<std::shared_ptr<Flag>>& all() const { return flags_; }

 private:
  std::shared_ptr<Flag> Add(std::shared_ptr<Flag> f);
  std::vector<std::shared_ptr<Flag>> flags_;
};

class Command {
 public:
  using Action = std::function<Status(Command&, const std::vector<std::string>&)>;

  explicit Command(std::string use, std::string short_help = "", std::string long_help = "")
      : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {}

  const std::string& name() const { return use_; }
  const std::string& short_help() const { return short_; }

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }

  Command& AddCommand(std::unique_ptr<Command> c);
  void SetAction(Action a) { run_ = std::move(a); }
  // Runs before the action and after the initialisation hooks.
  void SetArgs(Action a) { args_ = std::move(a); }
  void MarkRequired(const std::string& flag) { required_.push_back(flag); }
  void MarkMutuallyExclusive(std::vector<std::string> flags) {
    exclusive_.push_back(std::move(flags));
  }
  // Hooks run once per invocation for the command about to run.
  void OnInitialize(std::function<void()> hook) { init_.push_back(std::move(hook)); }

  // Parses the arguments (without the program name), runs the chosen
  // command and returns the exit status: 0, or 1 after a parser error or a
  // failed command.
  int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  void PrintHelp(std::ostream& out) const;
  void PrintUsage(std::ostream& out) const;
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run_); }

 private:
  struct Invocation;
  Command* Find(const std::string& name);
  std::vector<std::shared_ptr<Flag>> InheritedFlags() const;
  std::shared_ptr<Flag> LookupAny(const std::string& name) const;
  std::shared_ptr<Flag> LookupAnyShort(char c) const;
  Status ParseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional,
                    bool& help);
  Status CheckFlags() const;
  void AddDefaultCommands();
  void GenerateBashCompletion(std::ostream& out) const;
  const Command* Root() const;

  std::string use_, short_, long_;
  FlagSet flags_, persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Action run_, args_;
  std::vector<std::string> required_;
  std::vector<std::vector<std::string>> exclusive_;
  std::vector<std::function<void()>> init_;
  bool defaults_added_ = false;
};

}  // namespace brimlet::cli
