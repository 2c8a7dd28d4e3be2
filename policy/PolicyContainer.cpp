#include "policy/PolicyContainer.h"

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

}  // namespace

CPolicyContainerIterator::CPolicyContainerIterator(std::vector<std::pair<std::wstring, PolicyPtr>> entries)
    : entries(std::move(entries))
{
}

PolicyPtr CPolicyContainer::Find(const std::wstring& key)
{
    CAutoLock hold(&mutex);
    auto exact = policies.find(key);
    if (exact != policies.end())
        return exact->second;
    PolicyPtr byIp;
    for (const auto& [storedKey, record] : policies)
        if (EqualsIgnoringCase(record->strGatewayIp, key))
            byIp = record;
    return byIp;
}

std::unique_ptr<stGatewayPolicy> CPolicyContainer::GetCopy(const std::wstring& key, int takeLock)
{
    std::unique_ptr<CAutoLock> hold;
    if (takeLock)
        hold = std::make_unique<CAutoLock>(&mutex);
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
    return std::make_unique<CPolicyContainerIterator>(
        std::vector<std::pair<std::wstring, PolicyPtr>>(policies.begin(), policies.end()));
}

size_t CPolicyContainer::GetCount()
{
    CAutoLock hold(&mutex);
    return policies.size();
}

CPolicyContainer& GetPolicyContainer()
{
    static CPolicyContainer container;
    return container;
}
