// The list mutations. A list is copied out of libnvpair into a small tree, changed there and
// built again, so that no change depends on what libnvpair lets one do in place.
#include "nvlist_mutator.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer.h"
#include "frame_codec.h"
#include "nested_list.h"
#include "nvlist_util.h"
#include "platform_file.h"

namespace {

using Random = std::minstd_rand;

// List and Pair hold each other through vectors. This declaration is enough for List, because a
// std::vector member may name a type that is completed later.
struct Pair;

// nvflag travels with the list, so that a rebuilt list follows the same rule for repeated names as
// the one it was read from. Under the default, NV_UNIQUE_NAME, two pairs of one name in the vector
// become one when the list is built: the later add replaces the earlier.
struct List {
    int nvflag = NV_UNIQUE_NAME;
    std::vector<Pair> pairs;
};

// One name and value. The type decides which of the fields below counts when the pair is built
// again; the others may hold leftovers and are ignored.
struct Pair {
    std::string name;
    data_type_t type = DATA_TYPE_INT32;
    // A uint64 is kept as its bit pattern: the largest one is stored as -1 and comes back whole
    // when addPair() casts it to uint64_t.
    int64_t number = 0;                // every integer type, booleans and bytes
    std::string text;                  // string
    std::vector<std::string> texts;    // string array
    std::vector<unsigned char> bytes;  // byte array (a packed answer, in a reply)
    std::vector<int32_t> numbers;      // int32 array, or uint32 array as their bit patterns
    std::vector<List> lists;           // one for an nvlist, any number for an nvlist array
};

// The names that the answer and the frames are read by, so that a new pair often names one.
const char *const names[] = {
    "version", "aps", "conf", "cpus", "mems", "ios", "clients", "usage",
    "ri.ap_req_id", "ri.cpu_id", "ri.cpu_state", "ri.cpu_speed", "ri.cpu_ecache", "ri.mem_brd",
    "ri.mem_perm", "ri.mem_addr", "ri.mem_domain", "ri.mem_targ", "ri.mem_del", "ri.mem_rem",
    "ri.io_drv_inst", "ri.client_rsrc", "ri.client_usage", "ri.query_state", "ri.query_err",
    "domain", "boards", "flags", "result", "requestError", "answer", "noconf", "bare",
};

// newRequest() and newAp() take slices of this table by index: 1 to 5 are the board names "SB0" to
// "SB16", 7 and 8 the domain names. Entries inserted or moved here must keep those slices right.
const char *const texts[] = {
    "", "SB0", "SB3", "SB03", "SB15", "SB16", "IO7", "dom1", "dom2", "configured", "unconfigured",
    "0x1c000000000", "pci@1c,600000", "\x1b]0;x\x07", "a\tb\nc", "\xc3\xa9t\xc3\xa9", "\x7f\xc2\x9b",
};

// Edges of the integer types. A pair narrows its number when it is built, so one entry tests
// several values: 256 becomes 0 as a uint8, and UINT32_MAX becomes -1 as an int32.
const int64_t numbers[] = {0, 1, -1, 2, 15, 16, 209, 255, 256, 65535, INT32_MAX, INT32_MIN,
                           int64_t(UINT32_MAX), INT64_MAX, INT64_MIN};

// The types a new pair is given: those the readers expect, and a few they must refuse.
const data_type_t types[] = {
    DATA_TYPE_INT32, DATA_TYPE_INT32, DATA_TYPE_UINT64, DATA_TYPE_STRING, DATA_TYPE_STRING,
    DATA_TYPE_NVLIST, DATA_TYPE_NVLIST, DATA_TYPE_NVLIST_ARRAY, DATA_TYPE_NVLIST_ARRAY,
    DATA_TYPE_STRING_ARRAY, DATA_TYPE_BYTE_ARRAY, DATA_TYPE_INT32_ARRAY, DATA_TYPE_UINT32_ARRAY,
    DATA_TYPE_BOOLEAN,
    DATA_TYPE_BOOLEAN_VALUE, DATA_TYPE_UINT32, DATA_TYPE_INT64, DATA_TYPE_UINT8,
};

// Deep enough for the answer (answer, AP, device, client, usage) and a little more.
constexpr int kMaxDepth = 8;
// Lists nested past libnvpair's own bound of 100 (which nvlist_pack() keeps to, so that the
// tree above could never make them) and a little short of it, written as bytes.
constexpr std::size_t kDeepLeast = 90, kDeepRange = 400;

std::vector<unsigned char> deeplyNested(std::minstd_rand &random)
{
    // The remainder is 0 to 399, so the count asked for runs from 90 to 489, on both sides of the
    // bound of 100.
    return kelvara::testing::nestedListBytes(kDeepLeast + random() % kDeepRange);
}
// Stops the operations that add one element or pair at a time from growing a list without end over
// many rounds. A list that was read with more than this is kept whole; it can shrink but gains
// nothing by those operations.
constexpr std::size_t kMaxElements = 24;

template <class T, std::size_t N>
const T &pick(Random &random, const T (&choices)[N])
{
    return choices[random() % N];
}

// Chooses from the half-open range [first, end), which must not be empty, since its length is the
// divisor.
template <class T>
const T &pick(Random &random, const T *first, const T *end)
{
    return first[random() % std::size_t(end - first)];
}

enum class Shape { Answer, Request, Reply };

// True about once in oneIn calls, and oneIn must not be 0. A call uses up one random number, so
// adding, removing or reordering calls changes what a given seed produces.
bool chance(Random &random, unsigned oneIn)
{
    return random() % oneIn == 0;
}

bool bytesOnly()
{
    // Read once, at the first call; later changes to the environment have no effect. The variable
    // only has to be set, whatever its value.
    static const bool only = std::getenv("KELVARA_FUZZ_BYTES_ONLY") != nullptr;
    return only;
}

bool readList(nvlist_t *from, List &to, int depth);

// Reads an integer of any width through libnvpair's accessor for it. The accessor must match the
// pair's type, which readPair() ensures by choosing it in the case for that type; the accessor's
// own status is not looked at.
template <class T>
int64_t numberOf(nvpair_t *pair, int (*value)(nvpair_t *, T *))
{
    T number{};
    value(pair, &number);
    return int64_t(number);
}

// Reads one pair; false for a type that the tree does not keep (it is then left out).
bool readPair(nvpair_t *from, Pair &to, int depth)
{
    // Names, strings and arrays are copied here, because libnvpair hands out pointers into the
    // list itself and unpack() frees that list as soon as the tree is read.
    to.name = nvpair_name(from);
    to.type = nvpair_type(from);
    switch (to.type) {
    case DATA_TYPE_BOOLEAN:
        // A plain boolean has no value: that the pair is there is all it says.
        return true;
    case DATA_TYPE_BOOLEAN_VALUE:
        to.number = numberOf<boolean_t>(from, nvpair_value_boolean_value);
        return true;
    case DATA_TYPE_UINT8:
        to.number = numberOf<uint8_t>(from, nvpair_value_uint8);
        return true;
    case DATA_TYPE_INT32:
        to.number = numberOf<int32_t>(from, nvpair_value_int32);
        return true;
    case DATA_TYPE_UINT32:
        to.number = numberOf<uint32_t>(from, nvpair_value_uint32);
        return true;
    case DATA_TYPE_INT64:
        to.number = numberOf<int64_t>(from, nvpair_value_int64);
        return true;
    case DATA_TYPE_UINT64:
        to.number = numberOf<uint64_t>(from, nvpair_value_uint64);
        return true;
    case DATA_TYPE_STRING: {
        char *value;
        nvpair_value_string(from, &value);
        to.text = value;
        return true;
    }
    case DATA_TYPE_STRING_ARRAY: {
        char **values;
        uint_t count;
        nvpair_value_string_array(from, &values, &count);
        for (uint_t i = 0; i < count; ++i)
            to.texts.emplace_back(values[i] != nullptr ? values[i] : "");
        return true;
    }
    case DATA_TYPE_BYTE_ARRAY: {
        uchar_t *values;
        uint_t count;
        nvpair_value_byte_array(from, &values, &count);
        to.bytes.assign(values, values + count);
        return true;
    }
    case DATA_TYPE_INT32_ARRAY: {
        int32_t *values;
        uint_t count;
        nvpair_value_int32_array(from, &values, &count);
        to.numbers.assign(values, values + count);
        return true;
    }
    case DATA_TYPE_UINT32_ARRAY: {
        uint32_t *values;
        uint_t count;
        nvpair_value_uint32_array(from, &values, &count);
        // The cast keeps the 32 bits and not the value: 4294967295 is stored as -1, and addPair()
        // turns it back.
        for (uint_t i = 0; i < count; ++i)
            to.numbers.push_back(int32_t(values[i]));
        return true;
    }
    case DATA_TYPE_NVLIST: {
        nvlist_t *value;
        nvpair_value_nvlist(from, &value);
        // The element has to exist before readList() fills it. The root is at depth 0, so lists
        // down to depth 8 are kept; one nested in a list at depth 8 makes this return false, and
        // readList() leaves the pair out.
        to.lists.resize(1);
        return depth < kMaxDepth && readList(value, to.lists[0], depth + 1);
    }
    case DATA_TYPE_NVLIST_ARRAY: {
        nvlist_t **values;
        uint_t count;
        nvpair_value_nvlist_array(from, &values, &count);
        if (depth >= kMaxDepth)
            return false;
        // All elements or none: a null element drops the whole pair, so that no array comes back
        // shorter than it was.
        to.lists.resize(count);
        for (uint_t i = 0; i < count; ++i)
            if (values[i] == nullptr || !readList(values[i], to.lists[i], depth + 1))
                return false;
        return true;
    }
    default:
        return false;
    }
}

// Appends to the tree, which should therefore start out empty. Pairs that readPair() refuses are
// skipped and the rest is still read, so an input that has been through the tree no longer holds
// them.
bool readList(nvlist_t *from, List &to, int depth)
{
    to.nvflag = int(nvlist_nvflag(from));
    for (nvpair_t *pair = nvlist_next_nvpair(from, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(from, pair)) {
        Pair read;
        if (readPair(pair, read, depth))
            to.pairs.push_back(std::move(read));
    }
    return true;
}

kelvara::NvlistPtr buildList(const List &from);

// Adds one pair, narrowing the number to the pair's type. The status of the nvlist_add calls is
// not looked at: a pair that libnvpair turns down is missing from the result, and the building
// goes on.
void addPair(nvlist_t *to, const Pair &pair)
{
    const char *name = pair.name.c_str();
    switch (pair.type) {
    case DATA_TYPE_BOOLEAN:
        nvlist_add_boolean(to, name);
        break;
    case DATA_TYPE_BOOLEAN_VALUE:
        nvlist_add_boolean_value(to, name, pair.number != 0 ? B_TRUE : B_FALSE);
        break;
    case DATA_TYPE_UINT8:
        nvlist_add_uint8(to, name, uint8_t(pair.number));
        break;
    case DATA_TYPE_INT32:
        nvlist_add_int32(to, name, int32_t(pair.number));
        break;
    case DATA_TYPE_UINT32:
        nvlist_add_uint32(to, name, uint32_t(pair.number));
        break;
    case DATA_TYPE_INT64:
        nvlist_add_int64(to, name, pair.number);
        break;
    case DATA_TYPE_UINT64:
        nvlist_add_uint64(to, name, uint64_t(pair.number));
        break;
    case DATA_TYPE_STRING:
        nvlist_add_string(to, name, pair.text.c_str());
        break;
    case DATA_TYPE_STRING_ARRAY: {
        // libnvpair copies the strings, so these pointers into the pair need to last only for the
        // call.
        std::vector<char *> values;
        for (const std::string &text : pair.texts)
            values.push_back(const_cast<char *>(text.c_str()));
        nvlist_add_string_array(to, name, values.data(), uint_t(values.size()));
        break;
    }
    case DATA_TYPE_BYTE_ARRAY:
        nvlist_add_byte_array(to, name, const_cast<uchar_t *>(pair.bytes.data()),
                              uint_t(pair.bytes.size()));
        break;
    case DATA_TYPE_INT32_ARRAY:
        nvlist_add_int32_array(to, name, const_cast<int32_t *>(pair.numbers.data()),
                               uint_t(pair.numbers.size()));
        break;
    case DATA_TYPE_UINT32_ARRAY: {
        // Converting each int32_t to uint32_t restores the bit pattern that readPair() stored: -1
        // becomes 4294967295 again.
        std::vector<uint32_t> values(pair.numbers.begin(), pair.numbers.end());
        nvlist_add_uint32_array(to, name, values.data(), uint_t(values.size()));
        break;
    }
    case DATA_TYPE_NVLIST:
        if (!pair.lists.empty())
            if (kelvara::NvlistPtr list = buildList(pair.lists[0]))
                nvlist_add_nvlist(to, name, list.get());
        break;
    case DATA_TYPE_NVLIST_ARRAY: {
        // Owns the element lists until libnvpair has copied them, then frees them. The raw
        // pointers in values stay good while this vector grows, since growing moves the owners and
        // not the lists. If one element cannot be built, the pair is left out.
        std::vector<kelvara::NvlistPtr> owned;
        std::vector<nvlist_t *> values;
        for (const List &element : pair.lists) {
            owned.push_back(buildList(element));
            if (!owned.back())
                return;
            values.push_back(owned.back().get());
        }
        nvlist_add_nvlist_array(to, name, values.data(), uint_t(values.size()));
        break;
    }
    default:
        break;
    }
}

// Builds the list and, through addPair(), the lists nested in it. Null when libnvpair cannot
// allocate the list. The pairs are added in the tree's order, which decides which of two equal
// names survives when the flags ask for unique names.
kelvara::NvlistPtr buildList(const List &from)
{
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, uint_t(from.nvflag), 0) != 0)
        return nullptr;
    kelvara::NvlistPtr owned(list);
    for (const Pair &pair : from.pairs)
        addPair(list, pair);
    return owned;
}

// Packs the tree into to[0..room); its size, or 0 when it does not fit or cannot be packed.
std::size_t pack(const List &tree, uint8_t *to, std::size_t room)
{
    // The list is packed into a buffer that libnvpair allocates and copied only when it fits. So a
    // result of 0 leaves the caller's bytes as they were, which the callers count on when they
    // then mutate those bytes instead.
    kelvara::NvlistPtr list = buildList(tree);
    char *packed = nullptr;
    std::size_t size = 0;
    if (!list || nvlist_pack(list.get(), &packed, &size, NV_ENCODE_XDR, 0) != 0)
        return 0;
    std::size_t fits = size <= room ? size : 0;
    if (fits != 0)
        std::memcpy(to, packed, size);
    std::free(packed);
    return fits;
}

bool unpack(const uint8_t *from, std::size_t size, List &tree)
{
    // The tree is a full copy, so the unpacked list can be freed on return. When this returns
    // false the tree has not been touched.
    nvlist_t *list = nullptr;
    if (size == 0 || nvlist_unpack(reinterpret_cast<char *>(const_cast<uint8_t *>(from)), size,
                                   &list, 0) != 0)
        return false;
    kelvara::NvlistPtr owned(list);
    return readList(list, tree, 0);
}

std::string newText(Random &random)
{
    // One time in eight a run of 1 to 300 copies of one capital letter, for lengths that the table
    // does not have. Otherwise a table entry, at times with a byte added: a remainder of 48
    // becomes 49, the character '1', and "SB0" becomes "SB01".
    if (chance(random, 8))
        return std::string(1 + random() % 300, char('A' + random() % 26));
    std::string text = pick(random, texts);
    if (chance(random, 4))
        text += char(random() % 256 | 1);  // never a NUL, which would end the string
    return text;
}

int64_t newNumber(Random &random)
{
    if (chance(random, 4))
        return int64_t(random()) - int64_t(random());  // minstd_rand: 31 bits, no overflow
    return pick(random, numbers);
}

List newList(Random &random, int depth);

// Gives a pair a new value of its type.
void newValue(Random &random, Pair &pair, int depth)
{
    // The number and the text are set whatever the type, as they cost little. The containers are
    // emptied because the pair may just have changed its type and must not keep elements of the
    // old one.
    pair.number = newNumber(random);
    pair.text = newText(random);
    pair.texts.clear();
    pair.bytes.clear();
    pair.numbers.clear();
    pair.lists.clear();
    // From 0 to 3 elements, so empty arrays come up often; a byte array gets 0, 4, 8 or 12 bytes.
    std::size_t count = random() % 4;
    switch (pair.type) {
    case DATA_TYPE_STRING_ARRAY:
        for (std::size_t i = 0; i < count; ++i)
            pair.texts.push_back(newText(random));
        break;
    case DATA_TYPE_BYTE_ARRAY:
        for (std::size_t i = 0; i < count * 4; ++i)
            pair.bytes.push_back(uint8_t(random()));
        break;
    case DATA_TYPE_INT32_ARRAY:
    case DATA_TYPE_UINT32_ARRAY:
        for (std::size_t i = 0; i < count; ++i)
            pair.numbers.push_back(int32_t(newNumber(random)));
        break;
    case DATA_TYPE_NVLIST:
        pair.lists.push_back(newList(random, depth + 1));
        break;
    case DATA_TYPE_NVLIST_ARRAY:
        for (std::size_t i = 0; i < count; ++i)
            pair.lists.push_back(newList(random, depth + 1));
        break;
    default:
        break;
    }
}

Pair newPair(Random &random, int depth)
{
    Pair pair;
    pair.name = chance(random, 16) ? newText(random) : pick(random, names);
    // At the depth limit the type is forced to a flat one. Together with newList(), which returns
    // an empty list there, this ends the recursion between lists and pairs.
    pair.type = depth >= kMaxDepth ? DATA_TYPE_INT32 : pick(random, types);
    newValue(random, pair, depth);
    return pair;
}

// A small list: the deeper, the fewer pairs.
List newList(Random &random, int depth)
{
    List list;
    if (depth < kMaxDepth) {
        // From 0 to 3 pairs at depths 0 to 2, and 0 or 1 at depths 3 to 7.
        std::size_t count = random() % (depth < 3 ? 4 : 2);
        for (std::size_t i = 0; i < count; ++i)
            list.pairs.push_back(newPair(random, depth));
    }
    return list;
}

// Well-formed pieces of what the readers read, so that from an empty corpus the fuzzer starts
// past their checks of the layout (answer.h, frame_codec.h) and the list mutations go on from
// there.
Pair scalar(const char *name, data_type_t type, int64_t number, const std::string &text = "")
{
    // Also serves for array types: the caller then fills numbers, texts or bytes in the returned
    // pair, as is done for "bare", "boards" and "answer".
    Pair pair;
    pair.name = name;
    pair.type = type;
    pair.number = number;
    pair.text = text;
    return pair;
}

Pair nested(const char *name, data_type_t type, std::vector<List> lists)
{
    Pair pair;
    pair.name = name;
    pair.type = type;
    pair.lists = std::move(lists);
    return pair;
}

// Properties of the key table, each with its key's type.
List newProperties(Random &random)
{
    List list;
    std::size_t count = random() % 4;
    for (std::size_t i = 0; i < count; ++i) {
        // Entries 8 to 24 of the names table are the "ri." keys, and this range depends on their
        // place there. The same key may be drawn twice; the list's default flag then keeps the
        // later value when it is built.
        const char *name = pick(random, names + 8, names + 25);
        std::optional<kelvara::Property::Type> type = kelvara::propertyKeyType(name);
        if (type == kelvara::Property::Type::String)
            list.pairs.push_back(scalar(name, DATA_TYPE_STRING, 0, newText(random)));
        else
            list.pairs.push_back(scalar(name, type == kelvara::Property::Type::Uint64 ? DATA_TYPE_UINT64 : DATA_TYPE_INT32, newNumber(random)));
    }
    return list;
}

// A device is its configuration list (or "noconf"), a client its usage list; "bare" gives the
// clients without one (answer.h).
List newDevice(Random &random)
{
    // An empty list can come from either branch, as newProperties() may draw no property at all.
    // Half of the empty ones get "noconf" and the others stay without it, so the readers meet both
    // forms.
    List device = chance(random, 4) ? List() : newProperties(random);
    if (device.pairs.empty() && chance(random, 2))
        device.pairs.push_back(scalar("noconf", DATA_TYPE_BOOLEAN, 0));
    std::vector<List> clients(random() % 3);
    Pair bare = scalar("bare", DATA_TYPE_UINT32_ARRAY, 0);
    // A client chosen as bare keeps an empty list at its place and adds its index to "bare", so
    // the indexes still match the array. With two clients of which the second is bare, "clients"
    // has two elements and "bare" holds just 1.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (chance(random, 4))
            bare.numbers.push_back(int32_t(i));
        else
            clients[i] = newProperties(random);
    }
    device.pairs.push_back(nested("clients", DATA_TYPE_NVLIST_ARRAY, std::move(clients)));
    if (!bare.numbers.empty())
        device.pairs.push_back(std::move(bare));
    return device;
}

List newAp(Random &random)
{
    List ap;
    List conf = newProperties(random);
    // Added last on purpose of order: newProperties() may have drawn the same key, and under
    // NV_UNIQUE_NAME the later pair replaces it, so the AP is named by one of the board names.
    conf.pairs.push_back(scalar("ri.ap_req_id", DATA_TYPE_STRING, 0, pick(random, texts + 1, texts + 6)));
    ap.pairs.push_back(nested("conf", DATA_TYPE_NVLIST, {std::move(conf)}));
    for (const char *kind : {"cpus", "mems", "ios"}) {
        std::vector<List> devices(random() % 3);
        for (List &device : devices)
            device = newDevice(random);
        ap.pairs.push_back(nested(kind, DATA_TYPE_NVLIST_ARRAY, std::move(devices)));
    }
    return ap;
}

List newAnswer(Random &random)
{
    List answer;
    answer.pairs.push_back(scalar("version", DATA_TYPE_INT32, kelvara::kAnswerVersion));
    // From 0 to 3 APs; an answer with none is a case of its own for the readers.
    std::vector<List> aps(random() % 4);
    for (List &ap : aps)
        ap = newAp(random);
    answer.pairs.push_back(nested("aps", DATA_TYPE_NVLIST_ARRAY, std::move(aps)));
    return answer;
}

List newRequest(Random &random)
{
    List request;
    // The domain is "dom1" or "dom2". Up to four boards follow, where repeats and a second
    // spelling of one number, "SB3" and "SB03", can occur, and the flags take the values 0 to 7.
    request.pairs.push_back(scalar("domain", DATA_TYPE_STRING, 0, pick(random, texts + 7, texts + 9)));
    Pair boards = scalar("boards", DATA_TYPE_STRING_ARRAY, 0);
    for (std::size_t i = random() % 5; i > 0; --i)
        boards.texts.push_back(pick(random, texts + 1, texts + 6));
    request.pairs.push_back(std::move(boards));
    request.pairs.push_back(scalar("flags", DATA_TYPE_INT32, random() % 8));
    return request;
}

List newReply(Random &random)
{
    List reply;
    // Both codes are 0 half of the time each, so about a quarter of the replies report no error in
    // either.
    reply.pairs.push_back(scalar("result", DATA_TYPE_INT32, chance(random, 2) ? 0 : newNumber(random)));
    reply.pairs.push_back(scalar("requestError", DATA_TYPE_INT32, chance(random, 2) ? 0 : newNumber(random)));
    Pair answer = scalar("answer", DATA_TYPE_BYTE_ARRAY, 0);
    // The buffer is cut down to what pack() wrote. An answer that does not fit in 65536 bytes
    // gives size 0, and the reply then carries an empty byte array.
    std::vector<uint8_t> room(65536);
    room.resize(pack(newAnswer(random), room.data(), room.size()));
    answer.bytes = std::move(room);
    reply.pairs.push_back(std::move(answer));
    return reply;
}

List newShaped(Random &random, Shape shape)
{
    switch (shape) {
    case Shape::Answer:
        return newAnswer(random);
    case Shape::Request:
        return newRequest(random);
    default:
        return newReply(random);
    }
}

// A list in the tree and how deep it lies. The pointer holds only until a vector above the list
// changes, so mutateOnce() collects the places afresh for each change.
struct Place {
    List *list;
    int depth;
};

void collectLists(List &list, int depth, std::vector<Place> &places)
{
    // The list itself goes in before those nested in it, so the root comes first and the result
    // has at least one place to choose from.
    places.push_back(Place{&list, depth});
    for (Pair &pair : list.pairs)
        for (List &inner : pair.lists)
            collectLists(inner, depth + 1, places);
}

void mutateTree(Random &random, List &root, Shape shape);

// A value changed the way its type invites: numbers to edges and neighbours, strings to names
// and odd bytes, arrays grown and shrunk, a byte array that holds a list mutated as one.
void changeValue(Random &random, Pair &pair, int depth)
{
    switch (pair.type) {
    case DATA_TYPE_STRING:
        // Either new text or the old one cut to a random length, from nothing up to all of it:
        // "configured" can keep 0 to 10 characters.
        pair.text = chance(random, 2) ? newText(random) : pair.text.substr(0, random() % (pair.text.size() + 1));
        break;
    case DATA_TYPE_STRING_ARRAY:
        if (!pair.texts.empty() && chance(random, 2))
            pair.texts.erase(pair.texts.begin() + long(random() % pair.texts.size()));
        else if (pair.texts.size() < kMaxElements)
            pair.texts.insert(pair.texts.begin() + long(random() % (pair.texts.size() + 1)), newText(random));
        break;
    case DATA_TYPE_INT32_ARRAY:
    case DATA_TYPE_UINT32_ARRAY:
        if (!pair.numbers.empty() && chance(random, 2))
            pair.numbers.erase(pair.numbers.begin() + long(random() % pair.numbers.size()));
        else if (pair.numbers.size() < kMaxElements)
            pair.numbers.push_back(int32_t(newNumber(random)));
        break;
    case DATA_TYPE_BYTE_ARRAY: {
        if (chance(random, 16)) {
            pair.bytes = deeplyNested(random);
            break;
        }
        List inner;
        // Room for the list to grow: 1000 bytes that unpack may become up to 6096. If the changed
        // list is larger still, the old bytes stay. Bytes that are no list get one byte
        // overwritten, or are replaced by a small new list.
        std::vector<uint8_t> room(pair.bytes.size() * 2 + 4096);
        if (unpack(pair.bytes.data(), pair.bytes.size(), inner)) {
            mutateTree(random, inner, Shape::Answer);
            room.resize(pack(inner, room.data(), room.size()));
            if (!room.empty())
                pair.bytes.assign(room.begin(), room.end());
        } else if (!pair.bytes.empty() && chance(random, 2)) {
            pair.bytes[random() % pair.bytes.size()] = uint8_t(random());
        } else {
            List fresh = newList(random, 1);
            room.resize(pack(fresh, room.data(), room.size()));
            pair.bytes.assign(room.begin(), room.end());
        }
        break;
    }
    case DATA_TYPE_NVLIST_ARRAY:
        // One time in three an element goes; otherwise either a copy of an element is added, which
        // shows the readers the same entry twice, or a new list. At the size limit an array that
        // is not shortened stays as it is.
        if (!pair.lists.empty() && chance(random, 3))
            pair.lists.erase(pair.lists.begin() + long(random() % pair.lists.size()));
        else if (!pair.lists.empty() && chance(random, 2) && pair.lists.size() < kMaxElements)
            pair.lists.push_back(pair.lists[random() % pair.lists.size()]);
        else if (pair.lists.size() < kMaxElements)
            pair.lists.push_back(newList(random, depth + 1));
        break;
    case DATA_TYPE_NVLIST:
        pair.lists.assign(1, newList(random, depth + 1));
        break;
    default:
        // One up or one down, computed unsigned so that stepping past an edge wraps round:
        // INT64_MAX plus one becomes INT64_MIN. Adding ~0 is the same as subtracting 1.
        if (chance(random, 2))
            pair.number = int64_t(uint64_t(pair.number) + (chance(random, 2) ? 1u : ~uint64_t(0)));
        else
            pair.number = newNumber(random);
        break;
    }
}

// One change somewhere in the tree.
void mutateOnce(Random &random, List &root, Shape shape)
{
    std::vector<Place> places;
    collectLists(root, 0, places);
    Place place = places[random() % places.size()];
    List &list = *place.list;
    std::size_t count = list.pairs.size();
    // An empty list has no pair to work on, so the one thing to do with it is to add one. For the
    // other operations this also means that pair is not null.
    unsigned operation = count == 0 ? 0 : random() % 10;
    Pair *pair = count == 0 ? nullptr : &list.pairs[random() % count];
    switch (operation) {
    case 0:  // add a pair
    case 1:
        if (count < kMaxElements)
            list.pairs.insert(list.pairs.begin() + long(random() % (count + 1)), newPair(random, place.depth));
        break;
    case 2:  // remove one
        // Turns the pointer back into an index, as erase() needs an iterator.
        list.pairs.erase(list.pairs.begin() + (pair - list.pairs.data()));
        break;
    case 3:  // the same name with another type
        pair->type = place.depth >= kMaxDepth ? DATA_TYPE_INT32 : pick(random, types);
        newValue(random, *pair, place.depth);
        break;
    case 4:  // another name
        pair->name = chance(random, 8) ? newText(random) : pick(random, names);
        break;
    case 5:  // a copy of a list from elsewhere in the tree, nested here
    {
        if (place.depth >= kMaxDepth || count >= kMaxElements)
            break;
        // Copied before anything is added, since the source may be this very list or one that
        // contains it. The copy brings its own nesting, so the tree can get deeper than kMaxDepth
        // here; the deeper part is cut when the input is next read.
        List copy = *places[random() % places.size()].list;
        Pair nested;
        nested.name = pick(random, names);
        nested.type = chance(random, 2) ? DATA_TYPE_NVLIST : DATA_TYPE_NVLIST_ARRAY;
        nested.lists.push_back(std::move(copy));
        list.pairs.push_back(std::move(nested));
        break;
    }
    case 6:  // the list's flags: names unique, or not
        // Half of the time no uniqueness, otherwise one of the two rules. Nothing happens to the
        // pairs here: repeated names are merged, or not, when the list is built.
        list.nvflag = chance(random, 2) ? 0 : (chance(random, 2) ? NV_UNIQUE_NAME_TYPE : NV_UNIQUE_NAME);
        break;
    case 7:  // two pairs swapped: readers must not rely on an order
        std::swap(*pair, list.pairs[random() % count]);
        break;
    case 8:  // a well-formed piece in place of a list: an AP, a device, properties
        // An AP, a device or plain properties, a third of the time each: one in three, then half
        // of the remaining two thirds. The root is spared, so the answer keeps its outer layout.
        // The assignment destroys the old pairs, after which pair must not be used.
        if (shape == Shape::Answer && place.depth > 0)
            list = chance(random, 3) ? newAp(random) : chance(random, 2) ? newDevice(random) : newProperties(random);
        else
            changeValue(random, *pair, place.depth);
        break;
    default:
        changeValue(random, *pair, place.depth);
        break;
    }
}

void mutateTree(Random &random, List &root, Shape shape)
{
    // One to three changes, so that some inputs differ from their parent in a single spot and
    // others combine a few.
    unsigned rounds = 1 + random() % 3;
    for (unsigned i = 0; i < rounds; ++i)
        mutateOnce(random, root, shape);
}

// Mutates the list at data[0..size) within maxSize: its new size, or 0 to fall back on bytes.
// What does not unpack becomes a new list of the shape, or now and then of no shape at all.
std::size_t mutateList(uint8_t *data, std::size_t size, std::size_t maxSize, Random &random,
                       Shape shape)
{
    // Rarely the whole list becomes a deeply nested one. It is written as bytes, since a tree
    // built by libnvpair could not be packed that deep.
    if (chance(random, 64)) {
        std::vector<unsigned char> deep = deeplyNested(random);
        if (deep.size() > maxSize)
            return 0;
        std::memcpy(data, deep.data(), deep.size());
        return deep.size();
    }
    List tree;
    if (!unpack(data, size, tree)) {
        // For data that is no list: a quarter goes back to the byte mutator, and the rest starts
        // from a new list. Half of those new lists are stored as they are, so that well-formed
        // ones get into the corpus, and half are changed first.
        if (chance(random, 4))
            return 0;
        tree = chance(random, 8) ? newList(random, 0) : newShaped(random, shape);
        if (chance(random, 2))
            return pack(tree, data, maxSize);
    }
    mutateTree(random, tree, shape);
    return pack(tree, data, maxSize);
}

std::size_t mutateBytes(uint8_t *data, std::size_t size, std::size_t maxSize)
{
    // Without libFuzzer, as in a replay program, the weak symbol is null and the input keeps its
    // size and content.
    return LLVMFuzzerMutate != nullptr ? LLVMFuzzerMutate(data, size, maxSize) : size;
}

}  // namespace

std::size_t mutateListInput(uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                            std::size_t prefix)
{
    // The choices about the list come from the seed alone, so the same bytes, limits and seed lead
    // to the same list.
    Random random(seed);
    if (bytesOnly() || maxSize <= prefix || chance(random, 8))
        return mutateBytes(data, size, maxSize);
    // An input shorter than the prefix gets its missing bytes filled in before size is raised, so
    // that size - prefix below cannot wrap. With a prefix of 2 and an empty input, both bytes are
    // random and the list part has length 0, which mutateList() treats as no list.
    for (std::size_t i = size; i < prefix; ++i)
        data[i] = uint8_t(random());
    if (size < prefix)
        size = prefix;
    if (chance(random, 4))
        data[random() % prefix] = uint8_t(random());
    std::size_t body = mutateList(data + prefix, size - prefix, maxSize - prefix, random, Shape::Answer);
    return body == 0 ? mutateBytes(data, size, maxSize) : prefix + body;
}

std::size_t mutateFrameInput(uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed)
{
    using kelvara::frame::kHeaderSize;
    // The first byte tells the kind of frame, even for a request and odd for a reply, as in the
    // seeds of make_seeds.cc. The frame header comes next, then the list.
    const std::size_t prefix = 1 + kHeaderSize;
    Random random(seed);
    // A header that the byte mutations change now and then keeps the header checks covered.
    if (bytesOnly() || maxSize <= prefix || chance(random, 8))
        return mutateBytes(data, size, maxSize);
    // An empty input has no kind yet and gets a random one. Otherwise the kind flips one time in
    // eight: the lowest bit alone decides it.
    if (size < 1)
        data[0] = uint8_t(random());
    else if (chance(random, 8))
        data[0] ^= 1;
    Shape shape = data[0] % 2 == 0 ? Shape::Request : Shape::Reply;
    // An input that ends inside the header counts as having no list, which also keeps the
    // subtraction from wrapping.
    std::size_t body = mutateList(data + prefix, size >= prefix ? size - prefix : 0, maxSize - prefix, random, shape);
    // Checked before the header is written, so the byte mutator gets the input with its own
    // header.
    if (body == 0)
        return mutateBytes(data, size, maxSize);
    uint8_t *header = data + 1;
    std::memcpy(header, kelvara::frame::kMagic, 4);
    uint16_t kind = data[0] % 2 == 0 ? uint16_t(kelvara::frame::Kind::Request) : uint16_t(kelvara::frame::Kind::Reply);
    // The header is written last because it holds the length of the packed list. Numbers go high
    // byte first: a list of 300 bytes is written as 0, 0, 1, 44.
    const uint8_t fields[] = {uint8_t(kelvara::frame::kVersion >> 8), uint8_t(kelvara::frame::kVersion),
                              uint8_t(kind >> 8), uint8_t(kind),
                              uint8_t(body >> 24), uint8_t(body >> 16), uint8_t(body >> 8), uint8_t(body)};
    std::memcpy(header + 4, fields, sizeof fields);
    return prefix + body;
}
