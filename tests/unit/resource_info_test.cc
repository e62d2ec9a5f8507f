// The resource-information library: the walks over an answer the agent packed, and ri_unpack()
// refusing every answer that is cut, damaged or not shaped like one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "answer.h"
#include "platform_file.h"
#include "resource_info.h"

namespace {

// Reads and parses the fixture anew on every call. A parse failure is reported with its reason and
// an empty platform is returned, so the caller goes on and its own checks fail too.
kelvara::Platform fixturePlatform()
{
    std::ifstream file(std::string(KELVARA_TEST_DATA_DIR) + "/platform/answers.json");
    std::stringstream text;
    text << file.rdbuf();
    std::string reason;
    auto platform = kelvara::parsePlatform(text.str(), reason);
    EXPECT_TRUE(platform) << reason;
    return platform ? *platform : kelvara::Platform{};
}

std::vector<char> answerFor(const std::vector<std::string> &boards)
{
    kelvara::AgentRequest request;
    request.domain = "dom1";
    request.boards = boards;
    return kelvara::answerRequest(fixturePlatform(), request).packed;
}

// Unpacks a copy of exactly the given bytes, so that a read past them is a read past the heap block.
int unpack(const std::vector<char> &bytes, ri_hdl_t **handle)
{
    // The copy is gone once this returns, so every walk a test makes afterwards also relies on the
    // handle keeping no pointer into the packed bytes.
    std::vector<char> copy(bytes);
    return ri_unpack(copy.data(), copy.size(), handle);
}

// A null list, a missing key and a value of another type all give "(none)", so a comparison fails
// with readable text instead of stopping the test program.
std::string stringOf(nvlist_t *list, const char *key)
{
    char *value = nullptr;
    return list != nullptr && nvlist_lookup_string(list, key, &value) == 0 ? value : "(none)";
}

// Parent and Element are both deduced from the walk function passed in, so one template counts
// devices of an AP and clients of a device. A null element asks for the first one, and a null
// result ends the count.
template <class Parent, class Element>
int countOf(Parent *parent, Element *(*next)(Parent *, Element *))
{
    int count = 0;
    for (Element *e = next(parent, nullptr); e != nullptr; e = next(parent, e))
        ++count;
    return count;
}

TEST(ResourceInfoWalk, ApsFollowTheRequestWithTheBoardsDevices)
{
    // SB3 and SB03 must come back as two APs, each under the spelling requested and with the same
    // device counts. SB9 must keep its place in the order although it has no devices.
    std::vector<char> packed = answerFor({"SB3", "SB03", "SB9", "SB4"});
    ri_hdl_t *handle = nullptr;
    ASSERT_EQ(unpack(packed, &handle), 0);

    std::vector<std::string> ids;
    for (ri_ap_t *ap = ri_ap_next(handle, nullptr); ap != nullptr; ap = ri_ap_next(handle, ap))
        ids.push_back(stringOf(ri_ap_conf_props(ap), RI_AP_REQ_ID));
    EXPECT_EQ(ids, (std::vector<std::string>{"SB3", "SB03", "SB9", "SB4"}));

    ri_ap_t *sb3 = ri_ap_next(handle, nullptr);
    ri_ap_t *sb03 = ri_ap_next(handle, sb3);
    ri_ap_t *sb9 = ri_ap_next(handle, sb03);
    ri_ap_t *sb4 = ri_ap_next(handle, sb9);
    EXPECT_EQ(ri_ap_next(handle, sb4), nullptr);
    for (ri_ap_t *ap : {sb3, sb03}) {
        EXPECT_EQ(countOf(ap, ri_cpu_next), 2);
        EXPECT_EQ(countOf(ap, ri_mem_next), 1);
        EXPECT_EQ(countOf(ap, ri_io_next), 2);
    }
    EXPECT_EQ(countOf(sb9, ri_cpu_next) + countOf(sb9, ri_mem_next) + countOf(sb9, ri_io_next), 0);

    // The three clients of this CPU cover three cases in order: a usage text, no usage list at
    // all, and a query error. The setBare() cases further down count on this order.
    ri_dev_t *cpu = ri_cpu_next(sb3, nullptr);
    int32_t id = -1;
    EXPECT_EQ(nvlist_lookup_int32(ri_dev_conf_props(cpu), RI_CPU_ID, &id), 0);
    EXPECT_EQ(id, 96);
    EXPECT_EQ(countOf(cpu, ri_client_next), 3);
    ri_client_t *first = ri_client_next(cpu, nullptr);
    ri_client_t *bare = ri_client_next(cpu, first);
    EXPECT_EQ(stringOf(ri_client_usage_props(first), RI_CLIENT_USAGE), "pset 1");
    EXPECT_EQ(ri_client_usage_props(bare), nullptr);
    EXPECT_EQ(stringOf(ri_client_usage_props(ri_client_next(cpu, bare)), RI_QUERY_ERR), "busy");

    // The second CPU has no configuration, which reads as null. Its client has a usage list that
    // exists but is empty, and the walk must keep that apart from the null of a client without
    // one.
    ri_dev_t *unconfigured = ri_cpu_next(sb3, cpu);
    EXPECT_EQ(ri_dev_conf_props(unconfigured), nullptr);
    nvlist_t *empty = ri_client_usage_props(ri_client_next(unconfigured, nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(nvlist_next_nvpair(empty, nullptr), nullptr);

    // UINT64_MAX is the largest value the type can hold, so a step through a 32-bit type on the
    // way from the platform file to the answer would change it.
    uint64_t address = 0;
    EXPECT_EQ(nvlist_lookup_uint64(ri_dev_conf_props(ri_mem_next(sb4, nullptr)), RI_MEM_ADDR, &address), 0);
    EXPECT_EQ(address, UINT64_MAX);
    EXPECT_EQ(stringOf(ri_dev_conf_props(ri_mem_next(sb3, nullptr)), RI_MEM_TARG), "SB6");
    EXPECT_EQ(stringOf(ri_dev_conf_props(ri_io_next(sb3, ri_io_next(sb3, nullptr))), RI_IO_DRV_INST), "bge0");

    // A walk depends on its arguments alone, and a missing parent ends it.
    EXPECT_EQ(ri_ap_next(handle, nullptr), sb3);
    EXPECT_EQ(ri_client_next(cpu, nullptr), first);
    EXPECT_EQ(ri_ap_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(ri_cpu_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(ri_mem_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(ri_io_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(ri_client_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(ri_ap_conf_props(nullptr), nullptr);
    EXPECT_EQ(ri_dev_conf_props(nullptr), nullptr);
    EXPECT_EQ(ri_client_usage_props(nullptr), nullptr);
}

TEST(ResourceInfoWalk, RequestWithoutBoardsHasNoAps)
{
    // An empty board list still gives a valid answer: unpacking succeeds and the first step of the
    // walk already returns null.
    ri_hdl_t *handle = nullptr;
    ASSERT_EQ(unpack(answerFor({}), &handle), 0);
    EXPECT_EQ(ri_ap_next(handle, nullptr), nullptr);
}

TEST(ResourceInfoWalk, EntryPointTableHoldsRiUnpackInItsSlot)
{
    EXPECT_EQ(sizeof g_libzemi_syms / sizeof g_libzemi_syms[0], 34u);
    // The table stores its entries under another type, so the slot is cast back before use. The
    // address is asserted first, so that a wrong slot ends the test before anything is called
    // through the wrong signature.
    auto unpackThroughTable = reinterpret_cast<ri_unpack_fn>(g_libzemi_syms[RI_UNPACK_SLOT]);
    ASSERT_EQ(unpackThroughTable, &ri_unpack);
    std::vector<char> packed = answerFor({"SB3"});
    ri_hdl_t *handle = nullptr;
    EXPECT_EQ(unpackThroughTable(packed.data(), packed.size(), &handle), 0);
    EXPECT_NE(ri_ap_next(handle, nullptr), nullptr);
}

// Every property list of an accepted tree must give the keys of the key table with their types.
void expectWellTyped(nvlist_t *list)
{
    // Null is a valid result here: a device without configuration and a client without usage both
    // give it.
    if (list == nullptr)
        return;
    const char *strings[] = {RI_AP_REQ_ID, RI_CPU_STATE, RI_MEM_TARG, RI_IO_DRV_INST,
                             RI_CLIENT_RSRC, RI_CLIENT_USAGE, RI_QUERY_ERR};
    const char *int32s[] = {RI_CPU_ID, RI_CPU_SPEED, RI_CPU_ECACHE, RI_MEM_BRD, RI_MEM_PERM,
                            RI_MEM_DOMAIN, RI_MEM_DEL, RI_MEM_REMAINING, RI_QUERY_STATE};
    for (const char *key : strings) {
        char *value;
        // An absent key passes. A key that is present must also be found by the typed lookup,
        // which fails on a value of another type and, in libnvpair, on a list without unique
        // names.
        EXPECT_TRUE(!nvlist_exists(list, key) || nvlist_lookup_string(list, key, &value) == 0) << key;
    }
    for (const char *key : int32s) {
        int32_t value;
        EXPECT_TRUE(!nvlist_exists(list, key) || nvlist_lookup_int32(list, key, &value) == 0) << key;
    }
    uint64_t address;
    EXPECT_TRUE(!nvlist_exists(list, RI_MEM_ADDR) || nvlist_lookup_uint64(list, RI_MEM_ADDR, &address) == 0);
}

// Walks the whole tree as a reader of the answer would. Only an AP must have a property list; for
// devices and clients null is accepted. The ASSERT leaves just this function, so a caller that
// wants to stop has to look for the failure itself.
void expectWellFormed(ri_hdl_t *handle)
{
    for (ri_ap_t *ap = ri_ap_next(handle, nullptr); ap != nullptr; ap = ri_ap_next(handle, ap)) {
        ASSERT_NE(ri_ap_conf_props(ap), nullptr);
        expectWellTyped(ri_ap_conf_props(ap));
        for (auto next : {ri_cpu_next, ri_mem_next, ri_io_next})
            for (ri_dev_t *dev = next(ap, nullptr); dev != nullptr; dev = next(ap, dev)) {
                expectWellTyped(ri_dev_conf_props(dev));
                for (ri_client_t *c = ri_client_next(dev, nullptr); c != nullptr; c = ri_client_next(dev, c))
                    expectWellTyped(ri_client_usage_props(c));
            }
    }
}

TEST(ResourceInfoUnpack, EveryCutOfAnAnswerIsRefused)
{
    std::vector<char> packed = answerFor({"SB3", "SB4"});
    // Runs from the empty answer up to one byte short of the whole, so the complete answer is not
    // among the cuts. A refusal must also leave the handle null.
    for (std::size_t cut = 0; cut < packed.size(); ++cut) {
        ri_hdl_t *handle = nullptr;
        std::vector<char> part(packed.begin(), packed.begin() + static_cast<long>(cut));
        ASSERT_NE(unpack(part, &handle), 0) << "cut at " << cut << " of " << packed.size();
        EXPECT_EQ(handle, nullptr);
    }
}

// A flip inside a number or a character of a text can give another valid answer, so acceptance is
// no failure as long as the tree is still well formed. The final count keeps the test from passing
// with an unpacker that accepts nearly everything: for 1000 bytes, more than 4000 of the 8000
// flips must be refused.
TEST(ResourceInfoUnpack, EveryBitFlipIsRefusedOrStillWellFormed)
{
    std::vector<char> packed = answerFor({"SB3", "SB4"});
    int refused = 0;
    for (std::size_t bit = 0; bit < packed.size() * 8; ++bit) {
        std::vector<char> damaged(packed);
        // Bit 19, for example, is in byte 2 (19 / 8) under the mask 8 (1 << 3).
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        ri_hdl_t *handle = nullptr;
        if (unpack(damaged, &handle) != 0) {
            ++refused;
            continue;
        }
        SCOPED_TRACE("bit " + std::to_string(bit));
        expectWellFormed(handle);
        // Stops at the first bad bit, since a single fault in the decoding could otherwise be
        // reported again for thousands of flips.
        if (::testing::Test::HasFailure())
            return;
    }
    // Most flips hit the layout: lengths, types, names and end marks.
    EXPECT_GT(refused, static_cast<int>(packed.size() * 8 / 2));
}

// XDR words are big-endian, hence htonl(). The copy needs no alignment, but nothing checks the
// range: the caller must leave four bytes from at to the end.
void putWord(std::vector<char> &bytes, std::size_t at, uint32_t value)
{
    value = htonl(value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Repacks the answer list after a change, for answers of a wrong shape.
std::vector<char> pack(nvlist_t *list, int encoding = NV_ENCODE_XDR)
{
    // With a null buffer nvlist_pack() allocates one itself and leaves it to the caller, so the
    // bytes are copied out before it is freed.
    char *buffer = nullptr;
    size_t size = 0;
    EXPECT_EQ(nvlist_pack(list, &buffer, &size, encoding, 0), 0);
    std::vector<char> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Decodes with libnvpair directly instead of ri_unpack(), which gives a plain list that can be
// edited and packed again. The one board, SB3, is what the accessors below expect.
nvlist_t *unpackedAnswer()
{
    std::vector<char> packed = answerFor({"SB3"});
    nvlist_t *answer = nullptr;
    EXPECT_EQ(nvlist_unpack(packed.data(), packed.size(), &answer, 0), 0);
    return answer;
}

// The list returned is the one inside the answer, not a copy, so a change made through it changes
// the answer. It is valid only until the array holding it is removed or replaced.
nvlist_t *firstOf(nvlist_t *list, const char *name)
{
    nvlist_t **elements = nullptr;
    uint_t count = 0;
    EXPECT_EQ(nvlist_lookup_nvlist_array(list, name, &elements, &count), 0) << name;
    EXPECT_GT(count, 0u) << name;
    return count > 0 ? elements[0] : nullptr;
}

// Like firstOf(), this gives the embedded list itself, for a key that holds one list instead of an
// array.
nvlist_t *member(nvlist_t *list, const char *name)
{
    nvlist_t *found = nullptr;
    EXPECT_EQ(nvlist_lookup_nvlist(list, name, &found), 0) << name;
    return found;
}

// Each accessor starts from the top of the answer on every call, so it finds the current lists
// even after an earlier change has replaced an array.
nvlist_t *ap0(nvlist_t *answer) { return firstOf(answer, "aps"); }
nvlist_t *cpu0(nvlist_t *answer) { return firstOf(ap0(answer), "cpus"); }
// A device is its configuration list.
nvlist_t *cpuConf(nvlist_t *answer) { return cpu0(answer); }
// The second CPU of SB3, the one marked with "noconf". The count is checked so that a changed
// fixture shows up here and not as a case that damages the wrong device.
nvlist_t *unconfiguredCpu(nvlist_t *answer)
{
    nvlist_t **cpus = nullptr;
    uint_t count = 0;
    EXPECT_EQ(nvlist_lookup_nvlist_array(ap0(answer), "cpus", &cpus, &count), 0);
    EXPECT_EQ(count, 2u);
    return count == 2 ? cpus[1] : nullptr;
}
nvlist_t *io0(nvlist_t *answer) { return firstOf(ap0(answer), "ios"); }
// The one client of the first I/O device: a client is its usage list.
nvlist_t *ioClient(nvlist_t *answer) { return firstOf(io0(answer), "clients"); }

// Positions count from 0 in the device's client array. For the first CPU, clients 0 and 2 have
// usage lists and client 1 is the bare one, so {1} would be right, {3} lies past the end and {0}
// contradicts the usage list that is there.
void setBare(nvlist_t *device, std::vector<uint32_t> positions)
{
    nvlist_remove_all(device, "bare");
    nvlist_add_uint32_array(device, "bare", positions.data(), static_cast<uint_t>(positions.size()));
}

// A copy of list that allows repeated names, with the pair called name a second time.
nvlist_t *withRepeated(nvlist_t *list, const char *name)
{
    // Flags of 0 let a list hold a name more than once; under NV_UNIQUE_NAME the second add would
    // replace the first pair.
    nvlist_t *copy = nullptr;
    nvlist_alloc(&copy, 0, 0);
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair))
        nvlist_add_nvpair(copy, pair);
    // The pair added last is the same one again, name and value, so the repetition is the only
    // thing wrong with the list.
    nvpair_t *pair = nullptr;
    EXPECT_EQ(nvlist_lookup_nvpair(list, name, &pair), 0) << name;
    nvlist_add_nvpair(copy, pair);
    return copy;
}

// Packs the list, then makes the one list that was built without NV_UNIQUE_NAME claim it, as a
// domain could: libnvpair's decoder believes the flag and keeps the repeated names.
std::vector<char> packClaimingUniqueNames(nvlist_t *list)
{
    // In the packed form the flags of the outermost list follow the four header bytes and the
    // four-byte version, hence offset 8.
    std::vector<char> bytes = pack(list);
    int claimed = 0;
    if (nvlist_nvflag(list) == 0) {
        putWord(bytes, 8, NV_UNIQUE_NAME);
        ++claimed;
    }
    // An embedded list or the first of a list array: type, one element, version 0, flags 0.
    for (uint32_t type : {DATA_TYPE_NVLIST, DATA_TYPE_NVLIST_ARRAY}) {
        // Only a list whose flags are still 0 matches these 16 bytes, so lists that already have
        // unique names are passed over. The element count must be 1, which is why the cases below
        // put the altered list into an array of its own.
        std::vector<char> pattern(16, '\0');
        putWord(pattern, 0, type);
        putWord(pattern, 4, 1);
        // The search resumes at the match itself, not behind it. That ends because the flags word
        // just written, at offset 12 of the match, no longer fits the pattern.
        for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), pattern.begin(), pattern.end())) != bytes.end();) {
            putWord(bytes, static_cast<std::size_t>(at - bytes.begin()) + 12, NV_UNIQUE_NAME);
            ++claimed;
        }
    }
    // With no match the answer would be refused for its missing flag and the repeated name would
    // go untested; with more than one, unrelated bytes would have been overwritten.
    EXPECT_EQ(claimed, 1);
    return bytes;
}

// One way of spoiling a good answer, applied to a freshly unpacked list, so that no case sees the
// changes of another.
struct Misshapen {
    const char *what;
    // Changes the unpacked answer in place, or points it at another list to pack instead.
    std::function<void(nvlist_t *&)> change;
    // Set for the cases with a repeated name. Without it the list would be packed with flags of 0,
    // and that alone could be the reason for the refusal.
    bool claimUniqueNames = false;
};

// A copy of list without NV_UNIQUE_NAME.
nvlist_t *withoutUniqueNames(nvlist_t *list)
{
    // The merge copies the pairs but leaves the flags of the new list at 0, so the contents stay
    // the same and only the promise of unique names is gone.
    nvlist_t *copy = nullptr;
    nvlist_alloc(&copy, 0, 0);
    nvlist_merge(copy, list, 0);
    return copy;
}

// The changes do not check the results of their libnvpair calls. A change that fails without
// effect leaves an acceptable answer, which then fails the test under the name of its case.
const std::vector<Misshapen> misshapenAnswers = {
    {"version 1, the layout before", [](nvlist_t *&a) { nvlist_add_int32(a, "version", 1); }},
    {"version 3", [](nvlist_t *&a) { nvlist_add_int32(a, "version", 3); }},
    {"version as a string", [](nvlist_t *&a) {
         nvlist_remove_all(a, "version");
         nvlist_add_string(a, "version", "1");
     }},
    {"no version", [](nvlist_t *&a) { nvlist_remove_all(a, "version"); }},
    {"no aps", [](nvlist_t *&a) { nvlist_remove_all(a, "aps"); }},
    {"aps as one list", [](nvlist_t *&a) {
         // The AP is duplicated first, because removing "aps" frees the array that ap0() points
         // into.
         nvlist_t *ap = nullptr;
         nvlist_dup(ap0(a), &ap, 0);
         nvlist_remove_all(a, "aps");
         nvlist_add_nvlist(a, "aps", ap);
     }},
    {"a key beside the aps", [](nvlist_t *&a) { nvlist_add_int32(a, "count", 1); }},
    {"AP without conf", [](nvlist_t *&a) { nvlist_remove_all(ap0(a), "conf"); }},
    {"AP conf as a string", [](nvlist_t *&a) {
         nvlist_remove_all(ap0(a), "conf");
         nvlist_add_string(ap0(a), "conf", "SB3");
     }},
    {"AP without ios", [](nvlist_t *&a) { nvlist_remove_all(ap0(a), "ios"); }},
    {"AP cpus as one list", [](nvlist_t *&a) {
         nvlist_t *cpu = nullptr;
         nvlist_dup(cpu0(a), &cpu, 0);
         nvlist_remove_all(ap0(a), "cpus");
         nvlist_add_nvlist(ap0(a), "cpus", cpu);
     }},
    {"AP with an unknown key", [](nvlist_t *&a) { nvlist_add_int32(ap0(a), "slot", 3); }},
    {"device without clients", [](nvlist_t *&a) { nvlist_remove_all(cpu0(a), "clients"); }},
    {"device noconf with a value", [](nvlist_t *&a) {
         // The mark is normally a pair without a value, as nvlist_add_boolean() writes it in the
         // next case. A boolean carrying B_TRUE is a different type in libnvpair.
         nvlist_remove_all(unconfiguredCpu(a), "noconf");
         nvlist_add_boolean_value(unconfiguredCpu(a), "noconf", B_TRUE);
     }},
    {"device noconf beside properties", [](nvlist_t *&a) { nvlist_add_boolean(cpu0(a), "noconf"); }},
    {"device with an unknown list", [](nvlist_t *&a) {
         nvlist_add_nvlist(cpu0(a), "usage", ioClient(a));
     }},
    {"device clients as one list", [](nvlist_t *&a) {
         nvlist_t *client = nullptr;
         nvlist_dup(ioClient(a), &client, 0);
         nvlist_remove_all(io0(a), "clients");
         nvlist_add_nvlist(io0(a), "clients", client);
     }},
    {"a list in a client's usage", [](nvlist_t *&a) {
         nvlist_add_nvlist(ioClient(a), "ri.client_extra", member(ap0(a), "conf"));
     }},
    {"bare past the last client", [](nvlist_t *&a) { setBare(cpu0(a), {3}); }},
    {"bare client named twice", [](nvlist_t *&a) { setBare(cpu0(a), {1, 1}); }},
    {"bare clients out of order", [](nvlist_t *&a) { setBare(cpu0(a), {1, 0}); }},
    {"bare client with a usage list", [](nvlist_t *&a) { setBare(cpu0(a), {0}); }},
    {"bare without positions", [](nvlist_t *&a) { setBare(cpu0(a), {}); }},
    {"bare as an int32 array", [](nvlist_t *&a) {
         // Position 1 is the client that really is bare, so only the element type is wrong.
         int32_t position = 1;
         nvlist_remove_all(cpu0(a), "bare");
         nvlist_add_int32_array(cpu0(a), "bare", &position, 1);
     }},
    {"ri.cpu_id as a string", [](nvlist_t *&a) {
         // The text spells the CPU's real id, so the case turns on the type and not on the value.
         nvlist_remove_all(cpuConf(a), RI_CPU_ID);
         nvlist_add_string(cpuConf(a), RI_CPU_ID, "96");
     }},
    {"ri.mem_addr as an int32", [](nvlist_t *&a) {
         nvlist_t *conf = firstOf(ap0(a), "mems");
         nvlist_remove_all(conf, RI_MEM_ADDR);
         nvlist_add_int32(conf, RI_MEM_ADDR, 1);
     }},
    {"ri.ap_req_id as a uint64", [](nvlist_t *&a) {
         nvlist_t *conf = member(ap0(a), "conf");
         nvlist_remove_all(conf, RI_AP_REQ_ID);
         nvlist_add_uint64(conf, RI_AP_REQ_ID, 3);
     }},
    {"a list among the properties", [](nvlist_t *&a) {
         nvlist_add_nvlist(cpuConf(a), "ri.cpu_extra", member(ap0(a), "conf"));
     }},
    {"a boolean among the properties", [](nvlist_t *&a) {
         nvlist_add_boolean_value(cpuConf(a), "ri.cpu_hot", B_TRUE);
     }},
    {"a string array among the properties", [](nvlist_t *&a) {
         // nvlist_add_string_array() takes a non-const pointer but only copies the strings, so the
         // cast does not let them be changed.
         const char *values[] = {"a", "b"};
         nvlist_add_string_array(cpuConf(a), "ri.cpu_names", const_cast<char **>(values), 2);
     }},
    {"answer list without unique names", [](nvlist_t *&a) { a = withoutUniqueNames(a); }},
    {"CPU list without unique names", [](nvlist_t *&a) {
         // The flag is not claimed afterwards as in the cases with a repeated name: flags of 0 in
         // an inner list are the very thing to be refused.
         nvlist_t *cpu = withoutUniqueNames(cpu0(a));
         nvlist_add_nvlist_array(ap0(a), "cpus", &cpu, 1);
     }},
    {"client list without unique names", [](nvlist_t *&a) {
         nvlist_t *client = withoutUniqueNames(ioClient(a));
         nvlist_add_nvlist_array(io0(a), "clients", &client, 1);
     }},
    {"version twice", [](nvlist_t *&a) { a = withRepeated(a, "version"); }, true},
    {"AP conf twice", [](nvlist_t *&a) {
         // The copy goes back as the only AP, so its flags directly follow an element count of 1,
         // where packClaimingUniqueNames() looks for them.
         nvlist_t *ap = withRepeated(ap0(a), "conf");
         nvlist_add_nvlist_array(a, "aps", &ap, 1);
     }, true},
    {"device clients twice", [](nvlist_t *&a) {
         nvlist_t *cpu = withRepeated(cpu0(a), "clients");
         nvlist_add_nvlist_array(ap0(a), "cpus", &cpu, 1);
     }, true},
    {"device bare twice", [](nvlist_t *&a) {
         nvlist_t *cpu = withRepeated(cpu0(a), "bare");
         nvlist_add_nvlist_array(ap0(a), "cpus", &cpu, 1);
     }, true},
    {"ri.cpu_id twice", [](nvlist_t *&a) {
         nvlist_t *cpu = withRepeated(cpu0(a), RI_CPU_ID);
         nvlist_add_nvlist_array(ap0(a), "cpus", &cpu, 1);
     }, true},
    {"device noconf twice", [](nvlist_t *&a) {
         // This CPU stood second in its array. Putting it back alone makes it the first element,
         // the only place where its flags can be found and claimed.
         nvlist_t *cpu = withRepeated(unconfiguredCpu(a), "noconf");
         nvlist_add_nvlist_array(ap0(a), "cpus", &cpu, 1);
     }, true},
    {"ri.client_rsrc twice", [](nvlist_t *&a) {
         nvlist_t *client = withRepeated(ioClient(a), RI_CLIENT_RSRC);
         nvlist_add_nvlist_array(io0(a), "clients", &client, 1);
     }, true},
};

// An answer whose tree outgrows the room first set aside for it: many clients without usage
// lists, each packed in a few bytes and unpacked into a list of its own.
TEST(ResourceInfoUnpack, LargeTreesAndRefusedAnswersLeaveEarlierAnswersWhole)
{
    const int clients = 20000;
    kelvara::Devices devices;
    devices.ios.resize(1);
    devices.ios[0].clients().resize(clients);
    kelvara::Property id{RI_AP_REQ_ID, kelvara::Property::Type::String, 0, 0, "SB1"};
    std::vector<char> large = kelvara::packAnswer({kelvara::AnswerAp{{id}, &devices}});
    std::vector<char> small = answerFor({"SB3"});

    // The order matters: a small answer, a large one, two refusals and a small one again. The
    // trees are walked only after all five calls, so a call that reused, moved or freed the
    // storage of an earlier answer would show.
    ri_hdl_t *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(unpack(small, &first), 0);
    ASSERT_EQ(unpack(large, &second), 0);
    // Refused half-way through its decoding, and after it.
    std::vector<char> cut(large.begin(), large.end() - 8);
    EXPECT_NE(unpack(cut, &third), 0);
    nvlist_t *misshapen = nullptr;
    // libnvpair accepts this answer in full; the added key is what makes ri_unpack() refuse it,
    // after the decoding has already built the large tree.
    ASSERT_EQ(nvlist_unpack(large.data(), large.size(), &misshapen, 0), 0);
    nvlist_add_int32(misshapen, "count", 1);
    EXPECT_NE(unpack(pack(misshapen), &third), 0);
    nvlist_free(misshapen);
    ASSERT_EQ(unpack(small, &third), 0);

    ri_dev_t *io = ri_io_next(ri_ap_next(second, nullptr), nullptr);
    int count = 0, bare = 0;
    // The comparison adds 1 for each client whose usage list is null, so both totals must reach
    // 20000.
    for (ri_client_t *c = ri_client_next(io, nullptr); c != nullptr; c = ri_client_next(io, c), ++count)
        bare += ri_client_usage_props(c) == nullptr;
    EXPECT_EQ(count, clients);
    EXPECT_EQ(bare, clients);
    for (ri_hdl_t *handle : {first, third}) {
        ri_dev_t *cpu = ri_cpu_next(ri_ap_next(handle, nullptr), nullptr);
        EXPECT_EQ(stringOf(ri_ap_conf_props(ri_ap_next(handle, nullptr)), RI_AP_REQ_ID), "SB3");
        EXPECT_EQ(stringOf(ri_client_usage_props(ri_client_next(cpu, nullptr)), RI_CLIENT_USAGE), "pset 1");
    }
}

// A device's clients stand beside its properties: a property of one of their names would be
// lost in the answer, so the device is not packed.
TEST(ResourceInfoUnpack, DevicePropertiesNamedLikeItsMembersAreNotPacked)
{
    for (const char *name : {"clients", "bare", "noconf"}) {
        kelvara::Devices devices;
        devices.cpus.resize(1);
        devices.cpus[0].conf() = kelvara::Properties{{name, kelvara::Property::Type::Int32, 1, 0, {}}};
        // packAnswer() reports that it cannot pack the devices by returning no bytes.
        EXPECT_TRUE(kelvara::packAnswer({kelvara::AnswerAp{{}, &devices}}).empty()) << name;
    }
}

TEST(ResourceInfoUnpack, MisshapenAnswersAreRefused)
{
    ri_hdl_t *handle = nullptr;
    nvlist_t *baseline = unpackedAnswer();
    ASSERT_NE(baseline, nullptr);
    // Unpacking and repacking without a change must give an accepted answer. Otherwise every
    // refusal in the loop could be due to the repacking and would prove nothing about the change.
    ASSERT_EQ(unpack(pack(baseline), &handle), 0) << "the unchanged answer must be accepted";
    for (const Misshapen &answer : misshapenAnswers) {
        SCOPED_TRACE(answer.what);
        nvlist_t *list = unpackedAnswer();
        answer.change(list);
        EXPECT_NE(unpack(answer.claimUniqueNames ? packClaimingUniqueNames(list) : pack(list), &handle), 0);
    }
}

TEST(ResourceInfoUnpack, OnlyXdrEncodingIsDecoded)
{
    nvlist_t *list = unpackedAnswer();
    ri_hdl_t *handle = nullptr;
    // The native form is a valid libnvpair encoding of the same list, so this refusal is a matter
    // of the encoding and not of damage.
    EXPECT_NE(unpack(pack(list, NV_ENCODE_NATIVE), &handle), 0);
    std::vector<char> packed = pack(list);
    for (char encoding : {'\0', '\2', '\x7f'}) {
        packed[0] = encoding;
        EXPECT_NE(unpack(packed, &handle), 0) << int(encoding);
    }
    EXPECT_NE(ri_unpack(packed.data(), 3, &handle), 0);
    EXPECT_NE(ri_unpack(nullptr, packed.size(), &handle), 0);
    // The right encoding byte is put back so that the null handle is the only thing wrong in the
    // next call; the last call shows that the bytes themselves are good.
    packed[0] = NV_ENCODE_XDR;
    EXPECT_NE(ri_unpack(packed.data(), packed.size(), nullptr), 0);
    EXPECT_EQ(ri_unpack(packed.data(), packed.size(), &handle), 0);
}

TEST(ResourceInfoUnpack, DeeplyNestedListsAreRefused)
{
    // An XDR list of 100000 lists each inside the next, as nvlist_pack() would write it: pair
    // sizes, the name "x", the type of an embedded list, one element, then the inner list.
    const int depth = 100000;
    // The outer list takes 12 bytes for header, version and flags. Each level adds 32 bytes in
    // front of its inner list and 8 zero bytes of end marks behind it, and the last 8 end the
    // outer list: 4000020 bytes in all.
    std::vector<char> bytes(12 + std::size_t(depth) * 40 + 8, '\0');
    bytes[0] = NV_ENCODE_XDR;
    bytes[1] = 1;
    putWord(bytes, 8, 1);
    std::size_t at = 12;
    for (int level = depth; level >= 1; --level, at += 32) {
        // The size of a pair covers everything nested in it: 40 for the innermost, which is 32
        // bytes of its own and 8 of end marks, 80 for the one around it, and 4000000 for the
        // outermost.
        putWord(bytes, at, 40u * level);
        putWord(bytes, at + 4, 0x30);
        putWord(bytes, at + 8, 1);
        bytes[at + 12] = 'x';
        putWord(bytes, at + 16, DATA_TYPE_NVLIST);
        putWord(bytes, at + 20, 1);
        // Flags of the inner list, with the value of NV_UNIQUE_NAME. The version word before them,
        // at offset 24, stays zero from the initial fill.
        putWord(bytes, at + 28, 1);
    }
    ri_hdl_t *handle = nullptr;
    EXPECT_NE(unpack(bytes, &handle), 0);

    // Within libnvpair's own depth a nested list is still no property.
    nvlist_t *answer = unpackedAnswer();
    nvlist_t *nested = nullptr;
    nvlist_alloc(&nested, NV_UNIQUE_NAME, 0);
    // Builds from the inside out. Adding a list copies it, so the inner one can be freed as soon
    // as it has been wrapped.
    for (int level = 0; level < 20; ++level) {
        nvlist_t *outer = nullptr;
        nvlist_alloc(&outer, NV_UNIQUE_NAME, 0);
        nvlist_add_nvlist(outer, "ri.cpu_state", nested);
        nvlist_free(nested);
        nested = outer;
    }
    // The nested list takes the place of a property that is known as a string, so its key alone
    // gives no ground for refusal.
    nvlist_remove_all(cpuConf(answer), RI_CPU_STATE);
    nvlist_add_nvlist(cpuConf(answer), RI_CPU_STATE, nested);
    EXPECT_NE(unpack(pack(answer), &handle), 0);
}

// The offset of the XDR string text in bytes: its 4-byte length, then its characters.
std::size_t xdrString(const std::vector<char> &bytes, const std::string &text)
{
    // Searching for the length together with the text keeps a longer string that merely contains
    // it from matching: "SB3" is looked up as 00 00 00 03 followed by the three characters. The
    // offset returned is that of the length word, ready for putWord().
    std::string pattern(4, '\0');
    uint32_t length = htonl(static_cast<uint32_t>(text.size()));
    std::memcpy(&pattern[0], &length, 4);
    pattern += text;
    auto found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    EXPECT_NE(found, bytes.end()) << text;
    return static_cast<std::size_t>(found - bytes.begin());
}

TEST(ResourceInfoUnpack, StringsThatRunPastTheirRoomAreRefused)
{
    std::vector<char> packed = answerFor({"SB3"});
    std::size_t name = xdrString(packed, RI_AP_REQ_ID);
    std::size_t value = xdrString(packed, "SB3");
    // Each change overwrites one word of a fresh copy. The computed lengths end exactly at the
    // last byte: with 500 bytes and a length word at 100, 396 characters run from 104 to 500. The
    // length 0xffffffff, rounded up to XDR's multiple of four in 32 bits, wraps to 0, so a check
    // of the rounded length alone would let it through. The word at name - 4 is the pair's decoded
    // size, which comes just before the length of its name.
    struct Change {
        const char *what;
        std::size_t at;
        uint32_t word;
    } changes[] = {
        {"name longer than the answer", name, 0x7fffffff},
        {"name running into the end marks", name, static_cast<uint32_t>(packed.size() - name - 4)},
        {"value longer than the answer", value, 0xffffffff},
        {"value running to the last byte", value, static_cast<uint32_t>(packed.size() - value - 4)},
        {"pair too small for its name and terminator", name - 4, 16},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        std::vector<char> damaged(packed);
        putWord(damaged, change.at, change.word);
        ri_hdl_t *handle = nullptr;
        EXPECT_NE(unpack(damaged, &handle), 0);
    }
}

}  // namespace
