/*
 * Runs a command line against a tree of commands. Execute walks down from the command it is called
 * on, matching words to sub-commands, and hands what is left to the chosen command's ParseFlags,
 * which stores values in shared Flag objects and collects the positional words. Init hooks, the
 * argument check and CheckFlags follow in that order, and then the action runs. Flags are looked
 * up from the command outwards to its ancestors, and the help and completion output are built from
 * the same flag sets. Execute does not reset flags, so values and their changed marks carry over
 * to a second call on the same tree.
 */
#include "cli/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>

namespace brimlet::cli {

// The held type follows the kind: the string, boolean or integer member. The empty any after the
// switch is reached only for a kind outside the three cases.
std::any Flag::Value() const {
  switch (kind_) {
    case Kind::kString: return str;
    case Kind::kBool: return boolean;
    case Kind::kInt: return integer;
  }
  return {};
}

namespace {

// Accepts exactly the twelve spellings listed, so "yes" or "tRUE" is refused. On false, out keeps
// its earlier value, which lets Set leave the flag as it was.
bool ParseBoolText(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) if (s == t) { out = true; return true; }
  for (auto f : kFalse) if (s == f) { out = false; return true; }
  return false;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Parses text according to the flag's kind. A failed parse returns before the value or the changed
// mark is touched, so a flag counts as changed only after a text was accepted.
Status Flag::Set(const std::string& text) {
  switch (kind_) {
    case Kind::kString:
      str = text;
      break;
    case Kind::kBool:
      if (!ParseBoolText(text, boolean))
        return Status::Err("invalid argument " + Quote(text) + " for " + Quote("--" + name_) +
                           " flag: not a boolean");
      break;
    case Kind::kInt: {
      // strtoll reports overflow only through errno and never clears it, so a stale ERANGE would
      // otherwise reject a good number.
      errno = 0;
      char* end = nullptr;
      // Base 0 reads the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
      long long v = std::strtoll(text.c_str(), &end, 0);
      // The end pointer must stand at the terminator, so "12x" is refused. The empty text needs
      // its own test, because there the end is at the terminator too.
      if (text.empty() || *end != 0 || errno == ERANGE)
        return Status::Err("invalid argument " + Quote(text) + " for " + Quote("--" + name_) +
                           " flag: not a 64-bit integer");
      integer = v;
      break;
    }
  }
  // Set even when the new value equals the default; CheckFlags asks whether the flag was given,
  // not whether it differs.
  changed_ = true;
  return Status::OK();
}

std::string Flag::DefaultText() const { return default_text_; }

std::shared_ptr<Flag> FlagSet::Add(std::shared_ptr<Flag> f) {
  flags_.push_back(f);
  return f;
}

std::shared_ptr<Flag> FlagSet::String(const std::string& name, char shorthand,
                                      const std::string& def, const std::string& usage) {
  auto f = std::make_shared<Flag>(Flag::Kind::kString, name, shorthand, usage);
  // The default is written straight to the member and not through Set, so the flag stays unchanged
  // until a user gives it.
  f->str = def;
  f->default_text_ = def;
  return Add(f);
}

std::shared_ptr<Flag> FlagSet::Bool(const std::string& name, char shorthand, bool def,
                                    const std::string& usage) {
  auto f = std::make_shared<Flag>(Flag::Kind::kBool, name, shorthand, usage);
  f->boolean = def;
  // An empty default text means the help prints no "(default ...)" note, so false is left
  // unmentioned; Int does the same for 0.
  f->default_text_ = def ? "true" : "";
  return Add(f);
}

std::shared_ptr<Flag> FlagSet::Int(const std::string& name, char shorthand, int64_t def,
                                   const std::string& usage) {
  auto f = std::make_shared<Flag>(Flag::Kind::kInt, name, shorthand, usage);
  f->integer = def;
  f->default_text_ = def != 0 ? std::to_string(def) : "";
  return Add(f);
}

std::shared_ptr<Flag> FlagSet::Lookup(const std::string& name) const {
  for (const auto& f : flags_) if (f->name() == name) return f;
  return nullptr;
}

std::shared_ptr<Flag> FlagSet::LookupShort(char c) const {
  // A shorthand of 0 means the flag has none, so such flags must never match.
  for (const auto& f : flags_) if (f->shorthand() != 0 && f->shorthand() == c) return f;
  return nullptr;
}

// Takes ownership and returns a reference that outlives the sort, since sorting moves the pointers
// and not the commands. The child keeps a plain pointer to this command, which must therefore stay
// at its address.
Command& Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  Command& added = *c;
  children_.push_back(std::move(c));
  // The help lists sub-commands by name.
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return added;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + use_ : use_;
}

Command* Command::Find(const std::string& name) {
  for (auto& c : children_) if (c->name() == name) return c.get();
  return nullptr;
}

// Collects the persistent flags of the ancestors, nearest first, without this command's own.
// LookupAny relies on that order: on a name clash the nearer command's flag wins.
std::vector<std::shared_ptr<Flag>> Command::InheritedFlags() const {
  std::vector<std::shared_ptr<Flag>> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_.all()) out.push_back(f);
  return out;
}

// Search order is local flags, own persistent flags, then those of the ancestors. A parent's local
// flags are not seen from a sub-command.
std::shared_ptr<Flag> Command::LookupAny(const std::string& name) const {
  if (auto f = flags_.Lookup(name)) return f;
  if (auto f = persistent_.Lookup(name)) return f;
  for (const auto& f : InheritedFlags()) if (f->name() == name) return f;
  return nullptr;
}

std::shared_ptr<Flag> Command::LookupAnyShort(char c) const {
  if (auto f = flags_.LookupShort(c)) return f;
  if (auto f = persistent_.LookupShort(c)) return f;
  for (const auto& f : InheritedFlags()) if (f->shorthand() == c) return f;
  return nullptr;
}

// Stops at the first error, with flags set earlier in the line keeping their new values. The help
// words are handled here by name, so they need no Flag in any set.
Status Command::ParseFlags(const std::vector<std::string>& args,
                           std::vector<std::string>& positional, bool& help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after the "--" is positional, even words that start with a dash; the "--"
      // itself is dropped.
      positional.insert(positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A lone "-" and an empty word are too short to be flags and count as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      auto eq = body.find('=');
      // Only the first "=" splits, so "--set=a=b" gives the name "set" and the value "a=b".
      // Without one, eq is npos and substr takes the whole body.
      std::string name = body.substr(0, eq);
      if (name == "help") {
        help = true;
        continue;
      }
      auto f = LookupAny(name);
      if (!f) return Status::Err("unknown flag: --" + name);
      // A boolean takes a value only through "=". In "--v false" the flag becomes true and "false"
      // is left as a positional word.
      if (eq != std::string::npos) {
        if (auto s = f->Set(body.substr(eq + 1)); !s.ok()) return s;
      } else if (f->kind() == Flag::Kind::kBool) {
        (void)f->Set("true");  // a boolean flag always takes "true"
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so "--n -5" gives -5. Advancing i keeps
        // the loop from reading the value again as a word of its own.
        if (auto s = f->Set(args[++i]); !s.ok()) return s;
      } else {
        return Status::Err("flag needs an argument: --" + name);
      }
      continue;
    }
    // One or more one-letter flags: "-ou", "-cfile", "-c file", "-c=file".
    std::string shorts = a.substr(1);
    // With v a boolean and c a string, "-vcfile" sets v to true, goes on to c, and gives c the
    // rest, "file". A flag that takes a value ends the group.
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      if (c == 'h') {
        help = true;
        continue;
      }
      auto f = LookupAnyShort(c);
      if (!f)
        return Status::Err(std::string("unknown shorthand flag: '") + c + "' in -" + shorts);
      std::string rest = shorts.substr(k + 1);
      // Tested before the kind, so that "-v=false" reaches Set for a boolean instead of "=" being
      // read as the next letter.
      if (!rest.empty() && rest[0] == '=') {
        if (auto s = f->Set(rest.substr(1)); !s.ok()) return s;
        break;
      }
      if (f->kind() == Flag::Kind::kBool) {
        (void)f->Set("true");  // a boolean flag always takes "true"
        continue;
      }
      if (!rest.empty()) {
        if (auto s = f->Set(rest); !s.ok()) return s;
      } else if (i + 1 < args.size()) {
        if (auto s = f->Set(args[++i]); !s.ok()) return s;
      } else {
        return Status::Err(std::string("flag needs an argument: '") + c + "' in -" + shorts);
      }
      break;
    }
  }
  return Status::OK();
}

// Reports all missing required flags at once, but only the first exclusive group that is broken.
// Names that match no flag are passed over.
Status Command::CheckFlags() const {
  std::vector<std::string> missing;
  for (const auto& name : required_) {
    auto f = LookupAny(name);
    if (f && !f->Changed()) missing.push_back(Quote(name));
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : " ") + m;
    return Status::Err("required flag(s) " + list + " not set");
  }
  for (const auto& group : exclusive_) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      auto f = LookupAny(name);
      // What counts is that the flag was given, so "--x=false" also conflicts with the others of
      // its group.
      if (f && f->Changed()) set.push_back(name);
    }
    if (set.size() > 1) {
      auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
        return "[" + s + "]";
      };
      return Status::Err("if any flags in the group " + join(group) +
                         " are set none of the others can be; " + join(set) +
                         " were all set");
    }
  }
  return Status::OK();
}

void Command::AddDefaultCommands() {
  // A command without children gets no defaults, so its words stay its own arguments. The mark
  // keeps a second Execute from adding them twice.
  if (defaults_added_ || children_.empty()) return;
  defaults_added_ = true;
  Command* root = this;

  auto help = std::make_unique<Command>(
      "help", "Help about any command",
      "Help provides help for any command in the application.\n"
      "Simply type " + use_ + " help [path to command] for full details.");
  // The root pointer stays good because the root owns this command. Each word goes one level down,
  // and with no words the root's own help is printed.
  help->SetAction([root](Command& self, const std::vector<std::string>& args) -> Status {
    Command* target = root;
    for (const auto& a : args) {
      Command* next = target->Find(a);
      if (!next) {
        std::string topic;
        for (const auto& x : args) topic += (topic.empty() ? "" : " ") + x;
        return Status::Err("Unknown help topic [" + topic + "]");
      }
      target = next;
    }
    std::ostringstream out;
    target->PrintHelp(out);
    std::fputs(out.str().c_str(), stdout);
    return Status::OK();
  });
  AddCommand(std::move(help));

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + use_ + " for the specified shell.\n"
      "Load it in the current bash session with:\n\n"
      "\tsource <(" + use_ + " completion bash)\n");
  Command* comp = completion.get();
  for (const char* shell : {"bash", "zsh"}) {
    std::string sh = shell;
    auto c = std::make_unique<Command>(sh, "Generate the autocompletion script for " + sh);
    // The shell name is captured by copy because the loop variable is gone when the action runs.
    // The script is generated at that time, so it covers commands added after this point.
    c->SetAction([root, sh](Command&, const std::vector<std::string>&) -> Status {
      std::ostringstream out;
      // The script uses bash's "complete", which zsh offers only once bashcompinit is loaded.
      if (sh == "zsh") out << "autoload -U +X bashcompinit && bashcompinit\n";
      root->GenerateBashCompletion(out);
      std::fputs(out.str().c_str(), stdout);
      return Status::OK();
    });
    comp->AddCommand(std::move(c));
  }
  AddCommand(std::move(completion));
}

void Command::GenerateBashCompletion(std::ostream& out) const {
  // Completes command names at each level and the flags of the command that
  // has been typed so far.
  std::string fn = "_" + use_ + "_complete";
  out << fn << "() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i\n"
      << "  for ((i=1; i<COMP_CWORD; i++)); do w=\"${COMP_WORDS[i]}\"; [[ $w == -* ]] || path=\"$path/$w\"; done\n"
      << "  local words=\"\"\n  case \"$path\" in\n";
  // Writes one case per command, keyed by its path below the root: the root is "" and its
  // completion command for bash is "/completion/bash". A typed path with no case leaves the word
  // list empty, and "-o default" falls back to the shell's own completion. It is a std::function
  // because it calls itself.
  std::function<void(const Command&, const std::string&)> walk =
      [&](const Command& c, const std::string& path) {
        std::string words;
        for (const auto& ch : c.children_) words += ch->name() + " ";
        for (const auto& f : c.flags_.all()) words += "--" + f->name() + " ";
        for (const auto& f : c.persistent_.all()) words += "--" + f->name() + " ";
        for (const auto& f : c.InheritedFlags()) words += "--" + f->name() + " ";
        words += "--help";
        out << "    \"" << path << "\") words=\"" << words << "\" ;;\n";
        for (const auto& ch : c.children_) walk(*ch, path + "/" + ch->name());
      };
  walk(*this, "");
  out << "  esac\n  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n}\n"
      << "complete -o default -F " << fn << " " << use_ << "\n";
}

namespace {

// Works in two passes, since the usage column can be placed only when the widest left part is
// known.
void PrintFlags(std::ostream& out, const std::vector<std::shared_ptr<Flag>>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : flags) {
    // Both forms put six characters before the "--", so long names line up with or without a
    // shorthand.
    std::string left = f->shorthand() ? std::string("  -") + f->shorthand() + ", --" + f->name()
                                      : "      --" + f->name();
    if (f->kind() == Flag::Kind::kString) left += " string";
    if (f->kind() == Flag::Kind::kInt) left += " int";
    std::string usage = f->usage();
    std::string def = f->DefaultText();
    if (!def.empty())
      usage += f->kind() == Flag::Kind::kString ? " (default \"" + def + "\")"
                                                : " (default " + def + ")";
    width = std::max(width, left.size());
    lines.emplace_back(left, usage);
  }
  for (const auto& [left, usage] : lines)
    out << left << std::string(width - left.size() + 3, ' ') << usage << "\n";
}

}  // namespace

void Command::PrintUsage(std::ostream& out) const {
  out << "Usage:\n";
  if (Runnable()) out << "  " << CommandPath() << " [flags]\n";
  if (!children_.empty()) out << "  " << CommandPath() << " [command]\n";
  if (!children_.empty()) {
    out << "\nAvailable Commands:\n";
    size_t width = 11;
    for (const auto& c : children_) width = std::max(width, c->name().size());
    for (const auto& c : children_)
      out << "  " << c->name() << std::string(width - c->name().size() + 1, ' ')
          << c->short_help() << "\n";
  }
  // This is a copy, so adding the persistent flags and the help entry does not alter the command's
  // own set.
  auto local = flags_.all();
  for (const auto& f : persistent_.all()) local.push_back(f);
  // Made for display only; parsing recognises help without it.
  auto help = std::make_shared<Flag>(Flag::Kind::kBool, "help", 'h', "help for " + use_);
  local.push_back(help);
  std::sort(local.begin(), local.end(),
            [](const auto& a, const auto& b) { return a->name() < b->name(); });
  out << "\nFlags:\n";
  PrintFlags(out, local);
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    std::sort(inherited.begin(), inherited.end(),
              [](const auto& a, const auto& b) { return a->name() < b->name(); });
    out << "\nGlobal Flags:\n";
    PrintFlags(out, inherited);
  }
  if (!children_.empty())
    out << "\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.\n";
}

void Command::PrintHelp(std::ostream& out) const {
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) {
    out << text;
    if (text.back() != '\n') out << "\n";
    out << "\n";
  }
  PrintUsage(out);
}

// Returns 0 on success or after printing help, and 1 on any error, with the message on err. Usage
// is added for errors in flags and arguments, but not when the action itself fails.
int Command::Execute(const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err) {
  AddDefaultCommands();
  // Walk to the command that the arguments name, skipping flags and the
  // values of flags that take one.
  Command* cmd = this;
  std::vector<std::string> rest;
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      descending = false;
      // The "--" is kept in rest so that ParseFlags sees it and treats what follows as positional.
      rest.insert(rest.end(), args.begin() + i, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      bool takes_value = false;
      if (a[1] == '-') {
        if (a.find('=') == std::string::npos) {
          // The flag is looked up on the command reached so far. In "app --conf run x", with conf
          // a string flag, "run" must travel with its flag and not be taken for a sub-command. A
          // local flag of a parent is found here, but the sub-command's ParseFlags then does not
          // know it.
          auto f = cmd->LookupAny(a.substr(2));
          takes_value = f && f->kind() != Flag::Kind::kBool;
        }
      } else if (a.size() == 2) {
        // Only a two-character word can need the next one as its value here; "-cfile" and
        // "-c=file" carry theirs with them.
        auto f = cmd->LookupAnyShort(a[1]);
        takes_value = f && f->kind() != Flag::Kind::kBool;
      }
      if (takes_value && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* next = cmd->Find(a)) {
        cmd = next;
        continue;
      }
      // A word that names no sub-command is an error only where the command can do nothing but
      // dispatch. Otherwise it becomes an argument.
      if (!cmd->children_.empty() && !cmd->Runnable()) {
        err << "Error: unknown command " << Quote(a) << " for " << Quote(cmd->CommandPath())
            << "\nRun '" << cmd->CommandPath() << " --help' for usage.\n";
        return 1;
      }
      // After the first argument no later word is matched against sub-commands, even if one has
      // that name.
      descending = false;
    }
    rest.push_back(a);
  }

  std::vector<std::string> positional;
  bool help = false;
  if (Status s = cmd->ParseFlags(rest, positional, help); !s.ok()) {
    err << "Error: " << s.error << "\n";
    cmd->PrintUsage(err);
    return 1;
  }
  // Help comes before the hooks and checks, so it works without the required flags. A flag error
  // has already returned above, even when help was asked for too.
  if (help || !cmd->Runnable()) {
    cmd->PrintHelp(out);
    out.flush();
    return 0;
  }
  // The hooks run after parsing, so they can read flag values, and before the checks. Only those
  // of the topmost command are run.
  for (const auto& hook : Root()->init_) hook();
  if (cmd->args_) {
    if (Status s = cmd->args_(*cmd, positional); !s.ok()) {
      err << "Error: " << s.error << "\n";
      cmd->PrintUsage(err);
      return 1;
    }
  }
  if (Status s = cmd->CheckFlags(); !s.ok()) {
    err << "Error: " << s.error << "\n";
    cmd->PrintUsage(err);
    return 1;
  }
  // Actions may write to stdout directly, as help and completion do, so anything still buffered in
  // out has to go first to keep the order.
  out.flush();
  if (Status s = cmd->run_(*cmd, positional); !s.ok()) {
    err << "Error: " << s.error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace brimlet::cli
