// A key store in memory for tests, with failures to order: the store can be made to refuse (as a
// locked or denied store does), to be out of reach, or to hold an item whose data is not text.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/zeroize/zeroize.h"
#include "shell/host/keystore.h"

namespace quillon::testing {

class MemoryKeyStore final : public host::KeyStore {
 public:
  enum class Op { Presence, Read, Write, Remove };
  ~MemoryKeyStore() override {
    for (auto& [account, secret] : items_) zeroize::zeroize_text(secret);
  }

  // Every later call of `op` for `account` ("" for every account) fails with `status`.
  void fail(Op op, const std::string& account, std::int32_t status) {
    std::lock_guard lock(mu_);
    failures_[{op, account}] = status;
  }
  void clear_failures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard lock(mu_);
    items_[account] = secret;
  }
  // An item whose data cannot be read as text.
  void put_binary(const std::string& account) {
    std::lock_guard lock(mu_);
    items_[account] = "\xff\xfe";
    binary_.insert(account);
  }
  std::optional<std::string> get(const std::string& account) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    return it == items_.end() ? std::nullopt : std::optional(it->second);
  }
  int calls(Op op) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  Result<bool> presence(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (auto f = failure(Op::Presence, account)) return Fail(f->AsError());
    return items_.contains(std::string(account));
  }
  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (auto f = failure(Op::Read, account)) return Fail(f->AsError());
    auto it = items_.find(std::string(account));
    if (it == items_.end() || binary_.contains(it->first)) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    if (auto f = failure(Op::Write, account)) return Fail(f->AsError());
    items_[std::string(account)] = std::string(secret);
    binary_.erase(std::string(account));
    return {};
  }
  Status remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (auto f = failure(Op::Remove, account)) return Fail(f->AsError());
    items_.erase(std::string(account));
    return {};
  }

 private:
  std::optional<host::KeyFailure> failure(Op op, std::string_view account) {
    ++calls_[op];
    for (const std::string& a : {std::string(account), std::string()}) {
      if (auto it = failures_.find({op, a}); it != failures_.end()) return host::key_failure(it->second);
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::set<std::string> binary_;
  std::map<std::pair<Op, std::string>, std::int32_t> failures_;
  std::map<Op, int> calls_;
};

}  // namespace quillon::testing
