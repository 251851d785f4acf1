/*
 * Keeps the live tunnels keyed by full hostname behind a shared mutex: add and remove take it
 * exclusively, while get, list and count share it. Errors are returned as references to long-lived
 * strings, with kNoError meaning success.
 */
#include "relay/tunnel.h"

namespace relay {

const std::string kErrAtCapacity = "relay is at capacity";
const std::string kErrSubdomainInUse = "subdomain already in use";

namespace {
const std::string kNoError;
}

const std::string& registry::add(const std::string& hostname, const TunnelPtr& t) {
  std::unique_lock lk(mu_);
  // Capacity is checked before duplicates, so a full registry reports capacity even for a name
  // already in use.
  if (static_cast<std::int64_t>(byHost_.size()) >= max_) return kErrAtCapacity;
  auto [it, inserted] = byHost_.try_emplace(hostname, t);
  if (!inserted) return kErrSubdomainInUse;
  return kNoError;
}

void registry::remove(const std::string& hostname, const Tunnel* t) {
  std::unique_lock lk(mu_);
  auto it = byHost_.find(hostname);
  // The pointer must match, so a stale handler cannot remove a tunnel that has since re-registered
  // the same hostname.
  if (it != byHost_.end() && it->second.get() == t) byHost_.erase(it);
}

TunnelPtr registry::get(const std::string& hostname) const {
  std::shared_lock lk(mu_);
  auto it = byHost_.find(hostname);
  return it == byHost_.end() ? nullptr : it->second;
}

std::vector<TunnelPtr> registry::list() const {
  std::shared_lock lk(mu_);
  std::vector<TunnelPtr> out;
  out.reserve(byHost_.size());
  for (const auto& [host, t] : byHost_) out.push_back(t);
  return out;
}

std::size_t registry::count() const {
  std::shared_lock lk(mu_);
  return byHost_.size();
}

}  // namespace relay
