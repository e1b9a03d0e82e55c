/*
 * Runs command lines through Command::Execute on a small in-memory command tree and checks the
 * exit status, the values left in the flags, the text on both streams and the order of the
 * callbacks. The tree's lambdas append to one shared log, so a test reads the sequence of hook,
 * argument check and action from it. The log is not cleared between runs, which is why every run
 * here gets a fresh Tree.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brimlet::cli {
namespace {

// A small tree: root with a global flag, a command with flags of every
// kind, a required flag and an exclusive group. The log records the order
// in which hook, argument check and action ran.
struct Tree {
  // The lambdas set up in the constructor capture this tree's address, so a Tree has to stay where
  // it was built: a copied or moved one would still log into the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "app help line");
  std::shared_ptr<Flag> cfg, name, on, off, n, a, b;
  std::vector<std::string> log, got_args;

  Tree() {
    cfg = root->PersistentFlags().String("config", 'c', "", "config file path");
    auto run = std::make_unique<Command>("run", "run things", "long help of run\n");
    name = run->Flags().String("name", 'n', "", "a name");
    // Defaults to true so that --on=false changes something a test can see.
    on = run->Flags().Bool("on", 'o', true, "on by default");
    off = run->Flags().Bool("off", 'f', false, "off by default");
    // A shorthand of 0 leaves this flag with its long form only.
    n = run->Flags().Int("limit", 0, 1000, "a number");
    a = run->Flags().Bool("alpha", 'a', false, "a");
    b = run->Flags().Bool("beta", 'b', false, "b");
    run->MarkMutuallyExclusive({"alpha", "beta"});
    run->SetArgs([this](Command&, const std::vector<std::string>& args) {
      log.push_back("args");
      // Lets a test fail in the argument check, after the hook and before the action, by passing
      // "bad" first.
      if (!args.empty() && args[0] == "bad") return Status::Err("bad argument");
      return Status::OK();
    });
    run->SetAction([this](Command&, const std::vector<std::string>& args) {
      log.push_back("action");
      got_args = args;
      return Status::OK();
    });
    auto req = std::make_unique<Command>("req", "needs a flag");
    req->Flags().String("spec", 's', "", "spec");
    req->MarkRequired("spec");
    req->SetAction([this](Command&, const std::vector<std::string>&) {
      log.push_back("action");
      return Status::OK();
    });
    root->AddCommand(std::move(run));
    root->AddCommand(std::move(req));
    // Registered on the root although the actions belong to its children, so the log also shows
    // that a root hook runs for a sub-command.
    root->OnInitialize([this] { log.push_back("hook"); });
  }

  // Empties both streams, but neither the log nor got_args.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return root->Execute(args, out, err);
  }
  std::ostringstream out, err;
};

TEST(Parser, FlagForms) {
  Tree t;
  // Mixes a global flag before the command, a value after "=", and one in the next argument. The
  // "--" ends flag parsing and is itself dropped, so "-not-a-flag" arrives as a positional.
  ASSERT_EQ(t.Run({"-c", "/x.json", "run", "--name=bob", "-f", "--on=false", "--limit", "7",
                   "pos1", "--", "-not-a-flag"}),
            0)
      << t.err.str();
  EXPECT_EQ(t.cfg->str, "/x.json");
  EXPECT_TRUE(t.cfg->Changed());
  EXPECT_EQ(t.name->str, "bob");
  EXPECT_TRUE(t.off->boolean);
  EXPECT_FALSE(t.on->boolean);
  EXPECT_EQ(t.n->integer, 7);
  EXPECT_EQ(t.got_args, (std::vector<std::string>{"pos1", "-not-a-flag"}));

  Tree u;
  // In -ofnzed, o and f are booleans and take no value, so reading goes on; n takes a string and
  // swallows the rest, "zed". The "=" in -c=/y is not part of the value.
  ASSERT_EQ(u.Run({"run", "-ofnzed", "-c=/y"}), 0) << u.err.str();
  EXPECT_TRUE(u.on->boolean);
  EXPECT_TRUE(u.off->boolean);
  EXPECT_EQ(u.name->str, "zed");
  EXPECT_EQ(u.cfg->str, "/y");
  EXPECT_FALSE(u.n->Changed());
  EXPECT_EQ(u.n->integer, 1000);
}

TEST(Parser, HookRunsAfterFlagsBeforeChecksAndAction) {
  Tree t;
  ASSERT_EQ(t.Run({"run", "x"}), 0);
  EXPECT_EQ(t.log, (std::vector<std::string>{"hook", "args", "action"}));

  // A failing argument check still comes after the hook.
  Tree u;
  EXPECT_EQ(u.Run({"run", "bad"}), 1);
  EXPECT_EQ(u.log, (std::vector<std::string>{"hook", "args"}));
  EXPECT_NE(u.err.str().find("bad argument"), std::string::npos);

  // A missing required flag is found after the hook ran.
  Tree v;
  EXPECT_EQ(v.Run({"req"}), 1);
  EXPECT_EQ(v.log, (std::vector<std::string>{"hook"}));
  EXPECT_NE(v.err.str().find("\"spec\""), std::string::npos);
}

TEST(Parser, HelpByFlagSkipsTheHook) {
  // The last form puts -h ahead of the command and must still print the help of run, not of the
  // root.
  for (auto args : std::vector<std::vector<std::string>>{{"run", "--help"}, {"run", "-h"},
                                                         {"-h", "run"}}) {
    Tree t;
    EXPECT_EQ(t.Run(args), 0);
    EXPECT_TRUE(t.log.empty());
    EXPECT_NE(t.out.str().find("long help of run"), std::string::npos);
    EXPECT_NE(t.out.str().find("--limit int"), std::string::npos);
    EXPECT_NE(t.out.str().find("(default 1000)"), std::string::npos);
  }
  // The root alone is not runnable: its help, no hook.
  Tree r;
  EXPECT_EQ(r.Run({}), 0);
  EXPECT_TRUE(r.log.empty());
  // rfind with position 0 matches at the start only, so this means "begins with".
  EXPECT_EQ(r.out.str().rfind("app help line\n", 0), 0u);
  EXPECT_NE(r.out.str().find("run         run things"), std::string::npos);
}

TEST(Parser, HelpAndCompletionCommandsRunTheHook) {
  Tree t;
  // Help asked for as a command is run like any other and so triggers the hook, unlike --help.
  EXPECT_EQ(t.Run({"help", "run"}), 0);
  EXPECT_EQ(t.log, (std::vector<std::string>{"hook"}));
  Tree u;
  EXPECT_EQ(u.Run({"completion", "bash"}), 0);
  EXPECT_EQ(u.log, (std::vector<std::string>{"hook"}));
}

TEST(Parser, Refusals) {
  // The error is matched as a substring of the error stream. The two exclusive cases show that a
  // group counts flags given, not flags true: --alpha=false with --beta=false is refused too.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "--limit", "ten"}, "invalid argument \"ten\" for \"--limit\" flag"},
      {{"run", "--on=maybe"}, "invalid argument \"maybe\" for \"--on\" flag"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "-a", "-b"}, "[alpha beta] were all set"},
      {{"run", "--alpha=false", "--beta=false"}, "[alpha beta] were all set"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(t.Run(c.args), 1) << c.args[0];
    EXPECT_NE(t.err.str().find(c.error), std::string::npos) << t.err.str();
    // Counts only "action", as a refusal may come after the hook has logged.
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(), "action"), 0);
  }
}

}  // namespace
}  // namespace brimlet::cli
