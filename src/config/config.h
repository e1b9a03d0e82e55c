// The layered configuration registry and the binding of BRIMLET_* variables.
//
// One process-wide instance holds the configuration keys; a fresh instance
// per session run carries that run's objects between its stages.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "structs/status.h"

namespace brimlet::config {

// A flag that can be bound to a key: it tells whether it was given on the
// command line, and its current value as JSON text-free value.
class BoundFlag {
 public:
  virtual ~BoundFlag() = default;
  virtual bool Changed() const = 0;
  // The flag variable's current value (text, boolean or number).
  virtual std::any Value() const = 0;
};

class ContextI {
 public:
  virtual ~ContextI() = default;
  // Every key of every layer with its effective value, nested objects as
  // objects. Keys reached only through AutomaticEnv are not listed.
  virtual nlohmann::json AllSettings() const = 0;
  virtual void AutomaticEnv() = 0;
  virtual Status BindEnv(const std::vector<std::string>& names) = 0;
  // The effective value, or an empty any. JSON layers give nlohmann::json;
  // objects put with Set come back as they were put.
  virtual std::any Get(std::string_view key) const = 0;
  virtual bool GetBool(std::string_view key) const = 0;
  virtual std::chrono::nanoseconds GetDuration(std::string_view key) const = 0;
  virtual double GetFloat64(std::string_view key) const = 0;
  virtual int64_t GetInt(std::string_view key) const = 0;
  virtual std::vector<int64_t> GetIntSlice(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  virtual nlohmann::json GetStringMap(std::string_view key) const = 0;
  virtual std::map<std::string, std::string> GetStringMapString(
      std::string_view key) const = 0;
  virtual std::vector<std::string> GetStringSlice(std::string_view key) const = 0;
  virtual std::chrono::system_clock::time_point GetTime(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
  // Parses JSON text and merges it over the file layer; on a parse error
  // nothing changes.
  virtual Status MergeConfig(std::string_view text) = 0;
  virtual Status MergeConfigMap(const nlohmann::json& map) = 0;
  // Replaces the file layer with the parsed text (left empty on an error).
  virtual Status ReadConfig(std::string_view text) = 0;
  virtual void Set(std::string_view key, std::any value) = 0;
  virtual void SetDefault(std::string_view key, std::any value) = 0;
  virtual void SetEnvPrefix(std::string_view prefix) = 0;

  // Binds a command-line flag to a key (not one of the registry's slots of
  // the interface, but how flags reach it).
  virtual void BindFlag(std::string_view key, std::shared_ptr<BoundFlag> flag) = 0;
};

std::unique_ptr<ContextI> NewContext();

// The object a session context holds under `key` as std::shared_ptr<T>
// (for a const T also one put as std::shared_ptr of the plain type);
// nullptr when it is absent or of another type.
template <class T>
std::shared_ptr<T> SharedFrom(const ContextI& ctx, std::string_view key) {
  std::any v = ctx.Get(key);
  if (auto* p = std::any_cast<std::shared_ptr<T>>(&v)) return *p;
  if constexpr (std::is_const_v<T>) {
    if (auto* p = std::any_cast<std::shared_ptr<std::remove_const_t<T>>>(&v)) return *p;
  }
  return nullptr;
}

// The process-wide configuration context, made at process start.
ContextI& Process();

// Binds every BRIMLET_* variable of the process environment as a key of the
// instance, then switches on AutomaticEnv.
void BindEnv(ContextI& ctx);

// Merges src into dst member by member at every depth: objects on both sides
// merge; a member that is not an object is ignored where dst holds an object;
// anything else replaces. Lists are replaced whole.
void MergeInto(nlohmann::json& dst, const nlohmann::json& src);

// Replaces $NAME and ${NAME} references (a digit or one of *#$@!?- after
// the dollar is a one-character name) with what mapping gives for the name,
// as a shell would; bad syntax ("${}", an unclosed brace) is dropped and a
// dollar without a name stays.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);

// Expand with the variables' values (empty when unset).
std::string ExpandEnv(std::string_view s);

// Replaces references in every string value of a JSON tree, in place.
void ExpandEnvInTree(nlohmann::json& tree);

}  // namespace brimlet::config
