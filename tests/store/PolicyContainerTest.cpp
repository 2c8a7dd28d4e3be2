// The policy store: lookups, replacement in place, snapshot iterators and records that
// outlive their removal while another thread holds them.

#include "policy/PolicyContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Builds a new heap record on each call, so tests can compare pointers to see which object the
// store hands back.
PolicyPtr Record(const std::wstring& addr, const std::wstring& ip, const std::wstring& token = L"")
{
    auto record = std::make_shared<stGatewayPolicy>();
    record->strGatewayAddr = addr;
    record->strGatewayIp = ip;
    record->strToken = token;
    return record;
}

TEST(PolicyContainer, FindByKeyThenByIpTakesTheLaterInKeyOrder)
{
    CPolicyContainer store;
    auto alpha = Record(L"alpha.example", L"10.0.0.9", L"a");
    auto beta = Record(L"beta.example", L"10.0.0.9", L"b");
    auto other = Record(L"gamma.example", L"10.0.0.7", L"c");
    store.SetPolicy(L"beta.example", beta);
    store.SetPolicy(L"alpha.example", alpha);
    store.SetPolicy(L"gamma.example", other);

    EXPECT_EQ(store.Find(L"alpha.example"), alpha);
    EXPECT_EQ(store.Find(L"10.0.0.9"), beta) << "two records with this IP: the later key wins";
    EXPECT_EQ(store.Find(L"10.0.0.7"), other);
    EXPECT_EQ(store.Find(L"10.0.0.8"), nullptr);
    EXPECT_EQ(store.Find(L"ALPHA.example"), nullptr) << "keys compare exactly";

    // The exact key wins over any IP match.
    auto byKey = Record(L"10.0.0.9", L"10.0.0.9", L"k");
    // This key equals the IP shared by alpha and beta; the exact key match is preferred over both
    // IP matches.
    store.SetPolicy(L"10.0.0.9", byKey);
    EXPECT_EQ(store.Find(L"10.0.0.9"), byKey);
}

TEST(PolicyContainer, FindByIpIgnoresCase)
{
    CPolicyContainer store;
    // The stored IP is lowercase and the lookup uppercase; unlike keys, IPs match regardless of
    // case.
    auto record = Record(L"v6.example", L"fe80::ab");
    store.SetPolicy(L"v6.example", record);
    EXPECT_EQ(store.Find(L"FE80::AB"), record);
}

TEST(PolicyContainer, SetPolicyTwiceKeepsTheFirstObjectWithTheSecondsValues)
{
    CPolicyContainer store;
    auto first = Record(L"gw", L"10.0.0.1", L"first");
    auto second = Record(L"gw", L"10.0.0.2", L"second");
    second->ncProxy.strNcUser = L"bob";
    store.SetPolicy(L"gw", first);
    // Replacing keeps the stored object and copies the new record's fields into it, so a pointer
    // to first sees the new values.
    store.SetPolicy(L"gw", second);

    PolicyPtr stored = store.Find(L"gw");
    EXPECT_EQ(stored, first);
    EXPECT_EQ(stored->strToken, L"second");
    EXPECT_EQ(stored->strGatewayIp, L"10.0.0.2");
    EXPECT_EQ(stored->ncProxy.strNcUser, L"bob");
    EXPECT_EQ(second.use_count(), 1) << "the second record stays the caller's only";
    EXPECT_EQ(store.GetCount(), 1u);

    // A null record is ignored: the entry and its values stay.
    store.SetPolicy(L"gw", nullptr);
    EXPECT_EQ(store.Find(L"gw"), first);
}

TEST(PolicyContainer, GetCopyIsIndependentOfTheStoredRecord)
{
    CPolicyContainer store;
    store.SetPolicy(L"gw", Record(L"gw", L"10.0.0.1", L"t1"));
    // Both lock modes of GetCopy are tried; each copy is detached, so editing it leaves the stored
    // token t1.
    for (int takeLock : {1, 0}) {
        auto copy = store.GetCopy(L"gw", takeLock);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->strToken, L"t1");
        copy->strToken = L"changed";
        EXPECT_EQ(store.Find(L"gw")->strToken, L"t1");
    }
    EXPECT_EQ(store.GetCopy(L"10.0.0.1"), nullptr) << "no fallback to the IP";
}

TEST(PolicyContainer, IteratorIsASnapshotInKeyOrder)
{
    CPolicyContainer store;
    store.SetPolicy(L"b", Record(L"b", L"2"));
    store.SetPolicy(L"B", Record(L"B", L"1"));
    // The iterator fixes its records when created: the later "a" is not seen and the removed "b"
    // is still visited. Order is by code unit, so L"B" (0x42) precedes L"b" (0x62).
    auto iterator = store.CreateIterator();
    store.SetPolicy(L"a", Record(L"a", L"3"));
    store.RemovePolicy(L"b");

    std::vector<std::wstring> keys;
    for (iterator->First(); !iterator->IsDone(); iterator->Next()) {
        keys.push_back(iterator->GetKey());
        EXPECT_EQ(iterator->GetPolicy()->strGatewayAddr, iterator->GetKey()) << "removed records stay readable";
    }
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"B", L"b"}));
}

TEST(PolicyContainer, RemoveAndUpdateNcProxy)
{
    CPolicyContainer store;
    auto record = Record(L"gw", L"10.0.0.1");
    store.SetPolicy(L"gw", record);
    stNcProxy nc;
    nc.strNcUser = L"carol";
    nc.dwNcReserved = 7;
    // The update reaches the stored record, which is record itself since it was the first stored
    // for gw.
    EXPECT_TRUE(store.UpdateNcProxy(record, nc));
    EXPECT_EQ(store.Find(L"gw")->ncProxy.strNcUser, L"carol");
    EXPECT_EQ(store.Find(L"gw")->ncProxy.dwNcReserved, 7u);

    // Removing an unknown key is a no-op.
    store.RemovePolicy(L"missing");
    EXPECT_EQ(store.GetCount(), 1u);
    store.RemovePolicy(L"gw");
    EXPECT_EQ(store.Find(L"gw"), nullptr);
    nc.strNcUser = L"dave";
    // Once removed the record is no longer the store's; the update is refused and the caller's
    // object keeps carol.
    EXPECT_FALSE(store.UpdateNcProxy(record, nc)) << "a removed record is not updated";
    EXPECT_EQ(record->ncProxy.strNcUser, L"carol");
}

TEST(PolicyContainer, ExclusiveHoldsOtherOperationsOff)
{
    CPolicyContainer store;
    std::atomic<bool> stored{false};
    std::thread writer;
    // Exclusive runs the lambda under the store's lock. The writer's SetPolicy blocks until the
    // lambda returns; the 100 ms pause gives it time to try. The join is outside, since joining
    // inside would wait for a thread that waits for this lock.
    store.Exclusive([&] {
        writer = std::thread([&] {
            store.SetPolicy(L"gw", Record(L"gw", L"10.0.0.1"));
            stored = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stored.load());
        EXPECT_EQ(store.Find(L"gw"), nullptr) << "the lock is re-entrant for the holder";
    });
    writer.join();
    EXPECT_TRUE(stored.load());
    EXPECT_NE(store.Find(L"gw"), nullptr);
}

// A record removed (and replaced) while other threads read it: their pointers stay valid.
// Run under the address and thread sanitizers.
TEST(PolicyContainer, RecordsOutliveRemovalWhileHeld)
{
    // Three readers hold records found by IP while the main thread keeps storing and removing gw.
    // Each stored token is 64 copies of one letter, so every copy found must have a 64-unit token.
    CPolicyContainer store;
    std::atomic<bool> stop{false};
    std::atomic<int> heldReads{0};  // reads that found and held the record
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (PolicyPtr held = store.Find(L"10.0.0.1")) {
                    std::this_thread::yield();
                    auto copy = store.GetCopy(L"gw");
                    if (copy) {
                        EXPECT_EQ(copy->strToken.size(), 64u);
                    }
                    EXPECT_EQ(held->strGatewayAddr, L"gw");
                    ++heldReads;
                }
                auto iterator = store.CreateIterator();
                for (iterator->First(); !iterator->IsDone(); iterator->Next())
                    EXPECT_EQ(iterator->GetPolicy()->strGatewayIp, L"10.0.0.1");
            }
        });
    }
    // At least 2000 rounds, and on until the readers have held records a few times (or 20 s
    // have passed, so a reader that never holds one fails below instead of timing out).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Example: if readers have held only 7 records after 2000 rounds, the loop goes on until they
    // reach 10 or the 20 s deadline passes.
    for (int round = 0; round < 2000 || (heldReads < 10 && std::chrono::steady_clock::now() < giveUp); ++round) {
        store.SetPolicy(L"gw", Record(L"gw", L"10.0.0.1", std::wstring(64, L'a' + round % 26)));
        store.RemovePolicy(L"gw");
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    // Each round removes what it stored, so the store ends empty.
    EXPECT_EQ(store.GetCount(), 0u);
    EXPECT_GE(heldReads.load(), 10);
}

}  // namespace
