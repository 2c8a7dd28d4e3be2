/*
 * Keeps per-gateway policy records in one map of PolicyPtr handles guarded by a single mutex,
 * shared through the static instance GetPolicyContainer returns. Lookups try the exact key first,
 * then fall back to a case-insensitive match on a record's gateway IP. Copies and iterator
 * snapshots let callers work on records after the lock is released. Ownership checks let uid 0
 * reach every record, and any other uid only records it owns. MergeHandOver and FindToken also
 * treat balance-enabled records as groups whose member lists can stand in for a gateway's own
 * entry.
 */
#include "policy/PolicyContainer.h"

#include <algorithm>
#include <cwctype>

namespace {

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

constexpr uint32_t kRootUid = 0;

bool OpenTo(const stGatewayPolicy& record, uint32_t uid)
{
    return uid == kRootUid || record.dwOwnerUid == uid;
}

bool ListsGateway(const stGatewayPolicy& policy, const std::wstring& ip)
{
    return std::any_of(policy.vecBalanceGateway.begin(), policy.vecBalanceGateway.end(),
                       [&](const stBalanceGateway& member) { return member.strIp == ip; });
}

}  // namespace

CPolicyContainerIterator::CPolicyContainerIterator(std::vector<std::pair<std::wstring, PolicyPtr>> entries)
    : entries(std::move(entries))
{
}

PolicyPtr CPolicyContainer::Find(const std::wstring& key)
{
    CAutoLock hold(&mutex);
    return FindLocked(key);
}

// Callers must already hold the mutex. When several records share the gateway IP, the last one met
// during iteration is returned.
PolicyPtr CPolicyContainer::FindLocked(const std::wstring& key) const
{
    auto exact = policies.find(key);
    if (exact != policies.end())
        return exact->second;
    PolicyPtr byIp;
    for (const auto& [storedKey, record] : policies)
        if (EqualsIgnoringCase(record->strGatewayIp, key))
            byIp = record;
    return byIp;
}

// Unlike Find, this looks up only the exact key and has no IP fallback. The returned object is a
// separate copy, so later changes to the stored record do not reach it.
std::unique_ptr<stGatewayPolicy> CPolicyContainer::GetCopy(const std::wstring& key)
{
    CAutoLock hold(&mutex);
    auto found = policies.find(key);
    if (found == policies.end())
        return nullptr;
    return std::make_unique<stGatewayPolicy>(*found->second);
}

void CPolicyContainer::SetPolicy(const std::wstring& key, const PolicyPtr& record)
{
    if (!record)
        return;
    CAutoLock hold(&mutex);
    // For an existing key held by a different handle, the incoming contents are copied into the
    // stored object, so every holder of that handle sees the new values. Passing the same handle
    // again changes nothing.
    auto [position, inserted] = policies.emplace(key, record);
    if (!inserted && position->second != record)
        *position->second = *record;
}

bool CPolicyContainer::UpdateNcProxy(const PolicyPtr& record, const stNcProxy& ncProxy)
{
    CAutoLock hold(&mutex);
    for (const auto& [key, stored] : policies) {
        if (stored == record) {
            stored->ncProxy = ncProxy;
            return true;
        }
    }
    return false;
}

void CPolicyContainer::RemovePolicy(const std::wstring& key)
{
    // Declared before the lock so that it is destroyed after the lock: any final release of the
    // record then runs outside the mutex.
    PolicyPtr released;  // the record goes (if nobody else holds it) after the lock is left
    CAutoLock hold(&mutex);
    auto found = policies.find(key);
    if (found == policies.end())
        return;
    released = std::move(found->second);
    policies.erase(found);
}

std::unique_ptr<CPolicyContainerIterator> CPolicyContainer::CreateIterator()
{
    CAutoLock hold(&mutex);
    // The vector snapshots the key and handle pairs while the lock is held. Iteration then needs
    // no lock, but the records themselves stay shared with the map.
    return std::make_unique<CPolicyContainerIterator>(
        std::vector<std::pair<std::wstring, PolicyPtr>>(policies.begin(), policies.end()));
}

size_t CPolicyContainer::GetCount()
{
    CAutoLock hold(&mutex);
    return policies.size();
}

HandOverMerge CPolicyContainer::MergeHandOver(const PolicyPtr& incoming)
{
    HandOverMerge merge;
    // The incoming record is dereferenced without a null check, and its address is read before the
    // lock is taken.
    merge.key = incoming->strGatewayAddr;
    CAutoLock hold(&mutex);
    PolicyPtr existing = FindLocked(merge.key);
    if (!existing) {
        for (const auto& [storedKey, stored] : policies) {
            if (stored->strGatewayIp == merge.key || stored->strGatewayAddr == incoming->strGatewayIp) {
                // The same gateway under another name: it keeps the stored naming.
                merge.key = stored->strGatewayAddr;
                // After this rename, incoming carries the stored record's IP. The duplicate check
                // below therefore always returns without storing it.
                incoming->strGatewayAddr = stored->strGatewayAddr;
                incoming->strGatewayIp = stored->strGatewayIp;
                break;
            }
            if (stored->bBalanceEnabled && incoming->bBalanceEnabled && ListsGateway(*stored, merge.key)) {
                merge.groupKey = storedKey;
                existing = stored;
                break;
            }
            if (incoming->bBalanceEnabled && ListsGateway(*incoming, storedKey)) {
                existing = stored;
                break;
            }
        }
    }
    if (existing) {
        if (!OpenTo(*existing, incoming->dwOwnerUid)) {
            merge.outcome = HandOverMerge::Outcome::Refused;
            return merge;
        }
        // Only the NC proxy is taken from the incoming record; the rest of it is dropped.
        existing->ncProxy = incoming->ncProxy;
        merge.outcome = HandOverMerge::Outcome::NcUpdated;
        return merge;
    }
    // If another record already uses the key or the incoming IP, the function returns without
    // storing anything.
    for (const auto& [storedKey, stored] : policies)
        if (storedKey == merge.key || stored->strGatewayIp == incoming->strGatewayIp)
            return merge;
    if (policies.size() >= kMaxPolicies) {
        merge.outcome = HandOverMerge::Outcome::Full;
        return merge;
    }
    policies.emplace(merge.key, incoming);
    merge.outcome = HandOverMerge::Outcome::Stored;
    return merge;
}

TokenLookup CPolicyContainer::FindToken(const std::wstring& gateway, uint32_t requesterUid)
{
    TokenLookup lookup;
    CAutoLock hold(&mutex);
    auto own = policies.find(gateway);
    if (own != policies.end() && !own->second->strToken.empty() && OpenTo(*own->second, requesterUid)) {
        lookup.found = true;
        lookup.token = own->second->strToken;
        return lookup;
    }
    // Every balance-enabled group that the requester may open and that lists the gateway as an
    // online member is counted. The token comes from the last such group, so with two matching
    // groups onlineInGroups is 2 and the second group's token is returned.
    for (const auto& [key, policy] : policies) {
        if (!policy->bBalanceEnabled || !OpenTo(*policy, requesterUid))
            continue;
        const auto& members = policy->vecBalanceGateway;
        if (std::any_of(members.begin(), members.end(),
                        [&](const stBalanceGateway& member) { return member.strIp == gateway && member.bOnline; })) {
            ++lookup.onlineInGroups;
            lookup.found = true;
            lookup.token = policy->strToken;
        }
    }
    return lookup;
}

CPolicyContainer::Removal CPolicyContainer::RemoveOwnedPolicy(const std::wstring& key, uint32_t requesterUid)
{
    PolicyPtr released;  // the record goes (if nobody else holds it) after the lock is left
    CAutoLock hold(&mutex);
    auto found = policies.find(key);
    if (found == policies.end())
        return Removal::Absent;
    if (!OpenTo(*found->second, requesterUid))
        return Removal::Refused;
    released = std::move(found->second);
    policies.erase(found);
    return Removal::Removed;
}

CPolicyContainer& GetPolicyContainer()
{
    static CPolicyContainer container;
    return container;
}
