// The policy store: lookups, replacement in place, snapshot iterators and records that
// outlive their removal while another thread holds them.

#include "policy/PolicyContainer.h"
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

// Builds a new shared record with only address, IP and token set; every other field keeps the
// default of stGatewayPolicy, so tests that need an NC user, group or owner set those afterwards.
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
    store.SetPolicy(L"10.0.0.9", byKey);
    EXPECT_EQ(store.Find(L"10.0.0.9"), byKey);
}

// The stored IP is lower case and the query upper case, yet the lookup succeeds. The IP fallback
// therefore folds case, while keys compare exactly.
TEST(PolicyContainer, FindByIpIgnoresCase)
{
    CPolicyContainer store;
    auto record = Record(L"v6.example", L"fe80::ab");
    store.SetPolicy(L"v6.example", record);
    EXPECT_EQ(store.Find(L"FE80::AB"), record);
}

// A second SetPolicy under an existing key copies the second record's values into the first object
// instead of swapping pointers. Holders of the first pointer then see the new token, IP and NC
// user, and the store keeps no reference to the second object.
TEST(PolicyContainer, SetPolicyTwiceKeepsTheFirstObjectWithTheSecondsValues)
{
    CPolicyContainer store;
    auto first = Record(L"gw", L"10.0.0.1", L"first");
    auto second = Record(L"gw", L"10.0.0.2", L"second");
    second->ncProxy.strNcUser = L"bob";
    store.SetPolicy(L"gw", first);
    store.SetPolicy(L"gw", second);

    PolicyPtr stored = store.Find(L"gw");
    EXPECT_EQ(stored, first);
    EXPECT_EQ(stored->strToken, L"second");
    EXPECT_EQ(stored->strGatewayIp, L"10.0.0.2");
    EXPECT_EQ(stored->ncProxy.strNcUser, L"bob");
    EXPECT_EQ(second.use_count(), 1) << "the second record stays the caller's only";
    EXPECT_EQ(store.GetCount(), 1u);

    // A null record under an existing key is ignored: the stored object and its values stay.
    store.SetPolicy(L"gw", nullptr);
    EXPECT_EQ(store.Find(L"gw"), first);
}

// GetCopy hands back a separate object, so writing to it never reaches the store. It looks up by
// exact key only, unlike Find.
TEST(PolicyContainer, GetCopyIsIndependentOfTheStoredRecord)
{
    CPolicyContainer store;
    store.SetPolicy(L"gw", Record(L"gw", L"10.0.0.1", L"t1"));
    auto copy = store.GetCopy(L"gw");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->strToken, L"t1");
    copy->strToken = L"changed";
    EXPECT_EQ(store.Find(L"gw")->strToken, L"t1");
    EXPECT_EQ(store.GetCopy(L"10.0.0.1"), nullptr) << "no fallback to the IP";
}

// The iterator's snapshot is fixed when CreateIterator returns, holding only "b" and "B". The
// later insert of "a" and removal of "b" are not seen. Keys sort by wide-character value, so "B"
// (0x42) comes before "b" (0x62).
TEST(PolicyContainer, IteratorIsASnapshotInKeyOrder)
{
    CPolicyContainer store;
    store.SetPolicy(L"b", Record(L"b", L"2"));
    store.SetPolicy(L"B", Record(L"B", L"1"));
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

// UpdateNcProxy takes the record pointer, not a key, and copies the whole NC block, dwNcReserved
// included. It reports false for a record that is no longer filed.
TEST(PolicyContainer, RemoveAndUpdateNcProxy)
{
    CPolicyContainer store;
    auto record = Record(L"gw", L"10.0.0.1");
    store.SetPolicy(L"gw", record);
    stNcProxy nc;
    nc.strNcUser = L"carol";
    nc.dwNcReserved = 7;
    EXPECT_TRUE(store.UpdateNcProxy(record, nc));
    EXPECT_EQ(store.Find(L"gw")->ncProxy.strNcUser, L"carol");
    EXPECT_EQ(store.Find(L"gw")->ncProxy.dwNcReserved, 7u);

    // Removing a key that was never filed changes nothing and leaves the count at one.
    store.RemovePolicy(L"missing");
    EXPECT_EQ(store.GetCount(), 1u);
    store.RemovePolicy(L"gw");
    EXPECT_EQ(store.Find(L"gw"), nullptr);
    nc.strNcUser = L"dave";
    EXPECT_FALSE(store.UpdateNcProxy(record, nc)) << "a removed record is not updated";
    // The refused update does not touch the detached object either, so it still holds carol.
    EXPECT_EQ(record->ncProxy.strNcUser, L"carol");
}

PolicyPtr GroupRecord(const std::wstring& addr, const std::wstring& ip, const std::wstring& token, bool inGroup,
                      std::vector<stBalanceGateway> members)
{
    PolicyPtr record = Record(addr, ip, token);
    record->bBalanceEnabled = inGroup ? 1 : 0;
    record->strBalanceName = L"group-of-" + addr;
    record->vecBalanceGateway = std::move(members);
    return record;
}

// One entry of a group's member list; online decides whether that member can be handed the group's
// token.
stBalanceGateway Member(const std::wstring& ip, bool online)
{
    stBalanceGateway member;
    member.strIp = ip;
    member.bOnline = online ? 1 : 0;
    return member;
}

// Collects key to NC user over a snapshot, so a case can check the whole store after a merge with
// one map comparison.
std::map<std::wstring, std::wstring> NcUsersByKey(CPolicyContainer& store)
{
    std::map<std::wstring, std::wstring> users;
    auto iterator = store.CreateIterator();
    for (iterator->First(); !iterator->IsDone(); iterator->Next())
        users[iterator->GetKey()] = iterator->GetPolicy()->ncProxy.strNcUser;
    return users;
}

// A hand-over filed into a store that holds `stored` (each record's NC user "old").
TEST(PolicyContainer, MergeHandOverCases)
{
    using Outcome = HandOverMerge::Outcome;
    // key is the key the merge reports for the incoming gateway. groupKey names the stored group
    // record that absorbed it and stays empty otherwise. usersAfter gives every remaining key's NC
    // user.
    struct Case {
        const char* name;
        std::vector<PolicyPtr> stored;
        PolicyPtr incoming;  // NC user "new"
        Outcome outcome;
        std::wstring key;
        std::wstring groupKey;
        std::map<std::wstring, std::wstring> usersAfter;
    };
    const Case cases[] = {
        {"a new gateway", {Record(L"10.0.0.9", L"10.0.0.9")}, Record(L"10.0.0.1", L"10.0.0.1"), Outcome::Stored,
         L"10.0.0.1", L"", {{L"10.0.0.1", L"new"}, {L"10.0.0.9", L"old"}}},
        {"the same gateway by its IP", {Record(L"gw.example", L"10.0.0.1")}, Record(L"10.0.0.1", L"10.0.0.1"),
         Outcome::NcUpdated, L"10.0.0.1", L"", {{L"gw.example", L"new"}}},
        {"the same gateway by its name while stored under its IP", {Record(L"10.0.0.1", L"10.0.0.1")},
         Record(L"gw.example", L"10.0.0.1"), Outcome::NotStored, L"10.0.0.1", L"", {{L"10.0.0.1", L"old"}}},
        {"a stored balance group lists the new gateway",
         {GroupRecord(L"10.0.0.1", L"10.0.0.1", L"t", true, {Member(L"10.0.0.2", false)})},
         GroupRecord(L"10.0.0.2", L"10.0.0.2", L"t2", true, {}), Outcome::NcUpdated, L"10.0.0.2", L"10.0.0.1",
         {{L"10.0.0.1", L"new"}}},
        {"a stored group lists it, but the new gateway is in no group",
         {GroupRecord(L"10.0.0.1", L"10.0.0.1", L"t", true, {Member(L"10.0.0.2", true)})},
         GroupRecord(L"10.0.0.2", L"10.0.0.2", L"t2", false, {}), Outcome::Stored, L"10.0.0.2", L"",
         {{L"10.0.0.1", L"old"}, {L"10.0.0.2", L"new"}}},
        {"a stored group with a gateway error code lists it",
         {GroupRecord(L"10.0.0.1", L"10.0.0.1", L"t", false, {Member(L"10.0.0.2", true)})},
         GroupRecord(L"10.0.0.2", L"10.0.0.2", L"t2", true, {}), Outcome::Stored, L"10.0.0.2", L"",
         {{L"10.0.0.1", L"old"}, {L"10.0.0.2", L"new"}}},
        {"the incoming group lists a stored key", {Record(L"10.0.0.5", L"10.0.0.5"), Record(L"10.0.0.3", L"10.0.0.3")},
         GroupRecord(L"10.0.0.4", L"10.0.0.4", L"t4", true, {Member(L"10.0.0.3", false)}), Outcome::NcUpdated,
         L"10.0.0.4", L"", {{L"10.0.0.3", L"new"}, {L"10.0.0.5", L"old"}}},
        {"an IP already taken by another name", {Record(L"a.example", L"10.0.0.7")}, Record(L"b.example", L"10.0.0.7"),
         Outcome::NotStored, L"b.example", L"", {{L"a.example", L"old"}}},
    };
    // Each case gets its own store; its stored records are marked "old" and filed under their own
    // addresses.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPolicyContainer store;
        for (const PolicyPtr& record : c.stored) {
            record->ncProxy.strNcUser = L"old";
            store.SetPolicy(record->strGatewayAddr, record);
        }
        // The incoming record is copied so marking it "new" leaves the case table's object
        // unchanged. The "new" user then shows which stored record received the incoming NC block.
        PolicyPtr incoming = std::make_shared<stGatewayPolicy>(*c.incoming);
        incoming->ncProxy.strNcUser = L"new";
        const HandOverMerge merge = store.MergeHandOver(incoming);
        EXPECT_EQ(merge.outcome, c.outcome);
        EXPECT_EQ(merge.key, c.key);
        EXPECT_EQ(merge.groupKey, c.groupKey);
        EXPECT_EQ(NcUsersByKey(store), c.usersAfter);
        // Only a Stored outcome files the incoming pointer itself. In every outcome the previously
        // stored objects keep their identity, which the loop below checks.
        if (c.outcome == Outcome::Stored) {
            EXPECT_EQ(store.Find(c.key), incoming) << "the record itself is filed";
        }
        for (const PolicyPtr& record : c.stored)
            EXPECT_EQ(store.Find(record->strGatewayAddr), record) << "stored records stay the same objects";
    }
}

// Two threads hand over the same new gateway at the same moment: one files it, the other
// updates that record; never two records or two filings.
TEST(PolicyContainer, ConcurrentHandOversOfOneGatewayLeaveOneRecord)
{
    // Two hundred rounds widen the chance of hitting the narrow race. Each round starts from an
    // empty store.
    for (int round = 0; round < 200; ++round) {
        CPolicyContainer store;
        std::atomic<int> ready{0};
        HandOverMerge merges[2];
        std::thread threads[2];
        for (int t = 0; t < 2; ++t) {
            threads[t] = std::thread([&, t] {
                PolicyPtr incoming = Record(L"gw.example", L"10.0.0.1", L"tok");
                // Each thread counts itself ready and spins until both are, so the two
                // MergeHandOver calls start as close together as possible.
                ++ready;
                while (ready.load() < 2) {
                }
                merges[t] = store.MergeHandOver(incoming);
            });
        }
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(store.GetCount(), 1u) << "round " << round;
        // Exactly one Stored and one NcUpdated means the later merge found the earlier one's
        // record and did not file a second.
        const int stored = (merges[0].outcome == HandOverMerge::Outcome::Stored) +
                           (merges[1].outcome == HandOverMerge::Outcome::Stored);
        const int updated = (merges[0].outcome == HandOverMerge::Outcome::NcUpdated) +
                            (merges[1].outcome == HandOverMerge::Outcome::NcUpdated);
        ASSERT_EQ(stored, 1) << "round " << round;
        ASSERT_EQ(updated, 1) << "round " << round;
    }
}

TEST(PolicyContainer, FindTokenCases)
{
    CPolicyContainer store;
    store.SetPolicy(L"10.0.0.1", GroupRecord(L"10.0.0.1", L"10.0.0.1", L"tok-A", true, {Member(L"10.0.0.9", true)}));
    store.SetPolicy(L"10.0.0.5", GroupRecord(L"10.0.0.5", L"10.0.0.5", L"tok-B", true,
                                             {Member(L"10.0.0.8", false), Member(L"10.0.0.9", true)}));
    // A balance response with a gateway error code: not in a group, whatever it lists.
    store.SetPolicy(L"10.0.0.6", GroupRecord(L"10.0.0.6", L"10.0.0.6", L"tok-E", false,
                                             {Member(L"10.0.0.7", true), Member(L"10.0.0.9", true)}));
    store.SetPolicy(L"10.0.0.3", GroupRecord(L"10.0.0.3", L"10.0.0.3", L"", true, {Member(L"10.0.0.4", true)}));
    store.SetPolicy(L"10.0.0.4", Record(L"10.0.0.4", L"10.0.0.4", L""));
    store.SetPolicy(L"gw.example", Record(L"gw.example", L"10.0.0.2", L"tok-own"));

    struct Case {
        const wchar_t* gateway;
        bool found;
        const wchar_t* token;
        size_t onlineInGroups;
    } cases[] = {
        {L"gw.example", true, L"tok-own", 0},
        {L"10.0.0.2", false, L"", 0},  // a record's IP is no key here
        {L"10.0.0.5", true, L"tok-B", 0},
        {L"10.0.0.9", true, L"tok-B", 2},  // listed online twice: the later in key order
        {L"10.0.0.8", false, L"", 0},      // listed offline
        {L"10.0.0.7", false, L"", 0},      // listed only by a group with an error code
        {L"10.0.0.4", true, L"", 1},       // its own token empty, its group's too
        {L"10.9.9.9", false, L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.gateway));
        const TokenLookup lookup = store.FindToken(c.gateway);
        EXPECT_EQ(lookup.found, c.found);
        EXPECT_EQ(lookup.token, c.token);
        EXPECT_EQ(lookup.onlineInGroups, c.onlineInGroups);
    }
}

// Uses the address as both key and IP and records the owning account id.
PolicyPtr OwnedRecord(const std::wstring& addr, const std::wstring& token, uint32_t owner)
{
    PolicyPtr record = Record(addr, addr, token);
    record->dwOwnerUid = owner;
    return record;
}

// A record is replaced, dropped and asked for its token only by its owner or root.
TEST(PolicyContainer, RecordsAnswerOnlyTheirOwnerAndRoot)
{
    CPolicyContainer store;
    store.SetPolicy(L"10.0.0.1", OwnedRecord(L"10.0.0.1", L"tok-1", 1000));
    store.SetPolicy(L"10.0.0.2", GroupRecord(L"10.0.0.2", L"10.0.0.2", L"tok-group", true, {Member(L"10.0.0.9", true)}));
    // Find returns the filed object itself, so setting its owner here changes the stored record
    // directly.
    store.Find(L"10.0.0.2")->dwOwnerUid = 1000;

    EXPECT_EQ(store.FindToken(L"10.0.0.1", 1000).token, L"tok-1");
    EXPECT_EQ(store.FindToken(L"10.0.0.1", 0).token, L"tok-1");
    EXPECT_FALSE(store.FindToken(L"10.0.0.1", 1001).found);
    EXPECT_EQ(store.FindToken(L"10.0.0.9", 1000).token, L"tok-group");
    EXPECT_FALSE(store.FindToken(L"10.0.0.9", 1001).found) << "another account's group gives no token either";

    PolicyPtr foreign = OwnedRecord(L"10.0.0.1", L"x", 1001);
    foreign->ncProxy.strNcUser = L"eve";
    EXPECT_EQ(store.MergeHandOver(foreign).outcome, HandOverMerge::Outcome::Refused);
    // The refused merge left the NC user as Record created it, empty.
    EXPECT_EQ(store.Find(L"10.0.0.1")->ncProxy.strNcUser, L"");
    PolicyPtr member = GroupRecord(L"10.0.0.9", L"10.0.0.9", L"x", true, {});
    member->dwOwnerUid = 1001;
    EXPECT_EQ(store.MergeHandOver(member).outcome, HandOverMerge::Outcome::Refused) << "nor through its group";
    PolicyPtr byRoot = OwnedRecord(L"10.0.0.1", L"x", 0);
    byRoot->ncProxy.strNcUser = L"root";
    EXPECT_EQ(store.MergeHandOver(byRoot).outcome, HandOverMerge::Outcome::NcUpdated);
    EXPECT_EQ(store.Find(L"10.0.0.1")->ncProxy.strNcUser, L"root");

    // RemoveOwnedPolicy distinguishes Refused (another account), Removed, and Absent once the key
    // is gone; root removes the group record owned by 1000.
    EXPECT_EQ(store.RemoveOwnedPolicy(L"10.0.0.1", 1001), CPolicyContainer::Removal::Refused);
    EXPECT_EQ(store.GetCount(), 2u);
    EXPECT_EQ(store.RemoveOwnedPolicy(L"10.0.0.1", 1000), CPolicyContainer::Removal::Removed);
    EXPECT_EQ(store.RemoveOwnedPolicy(L"10.0.0.1", 1000), CPolicyContainer::Removal::Absent);
    EXPECT_EQ(store.RemoveOwnedPolicy(L"10.0.0.2", 0), CPolicyContainer::Removal::Removed);
    EXPECT_EQ(store.GetCount(), 0u);
}

TEST(PolicyContainer, AFullStoreTakesNoNewGatewayButStillUpdates)
{
    CPolicyContainer store;
    // Fills the store to its cap through MergeHandOver, each name and IP distinct so every one is
    // Stored.
    for (size_t i = 0; i < CPolicyContainer::kMaxPolicies; ++i) {
        const std::wstring name = L"gw" + std::to_wstring(i) + L".example";
        ASSERT_EQ(store.MergeHandOver(Record(name, L"ip-" + std::to_wstring(i))).outcome,
                  HandOverMerge::Outcome::Stored);
    }
    EXPECT_EQ(store.MergeHandOver(Record(L"one.more", L"ip-more")).outcome, HandOverMerge::Outcome::Full);
    EXPECT_EQ(store.GetCount(), CPolicyContainer::kMaxPolicies);
    // gw7.example is already filed, so at the cap it is still updated rather than refused. Once it
    // is removed there is room again, and one.more is Stored.
    EXPECT_EQ(store.MergeHandOver(Record(L"gw7.example", L"ip-7")).outcome, HandOverMerge::Outcome::NcUpdated);
    store.RemovePolicy(L"gw7.example");
    EXPECT_EQ(store.MergeHandOver(Record(L"one.more", L"ip-more")).outcome, HandOverMerge::Outcome::Stored);
}

// A record removed (and replaced) while other threads read it: their pointers stay valid.
// Run under the address and thread sanitizers.
TEST(PolicyContainer, RecordsOutliveRemovalWhileHeld)
{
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
                        // A copy, when present, carries one of the writer's 64-character tokens,
                        // never a torn mix.
                        EXPECT_EQ(copy->strToken.size(), 64u);
                    }
                    EXPECT_EQ(held->strGatewayAddr, L"gw");
                    ++heldReads;
                }
                // Each snapshot taken during the churn may only ever yield the writer's gw
                // records.
                auto iterator = store.CreateIterator();
                for (iterator->First(); !iterator->IsDone(); iterator->Next())
                    EXPECT_EQ(iterator->GetPolicy()->strGatewayIp, L"10.0.0.1");
            }
        });
    }
    // At least 2000 rounds, and on until the readers have held records a few times (or 20 s
    // have passed, so a reader that never holds one fails below instead of timing out).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 2000 || (heldReads < 10 && std::chrono::steady_clock::now() < giveUp); ++round) {
        // The token letter changes each round, 'a' + round % 26, e.g. round 27 gives 64 'b's, so
        // successive records differ in content.
        store.SetPolicy(L"gw", Record(L"gw", L"10.0.0.1", std::wstring(64, L'a' + round % 26)));
        store.RemovePolicy(L"gw");
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    // Every SetPolicy is followed by RemovePolicy, so the store ends empty.
    EXPECT_EQ(store.GetCount(), 0u);
    EXPECT_GE(heldReads.load(), 10);
}

}  // namespace
