// The JSON writer of kelvara-export with texts that no platform file can hold: an agent's answer
// comes from the domain, so its texts may be any bytes, and none of them may cost the document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "export_model.h"

namespace {

using kelvara_export::Client;
using kelvara_export::Document;

// A document with one domain, one board and one I/O device whose one client uses the text.
Document documentWithUsage(const std::string &usage)
{
    Document document;
    document.report = "bydevice";
    document.domains.resize(1);
    document.domains[0].name = "dom1";
    document.domains[0].requests = 1;
    document.domains[0].boards.resize(1);
    document.domains[0].boards[0].name = "SB0";
    document.domains[0].boards[0].ioDevices.resize(1);
    Client client;
    client.usage = usage;
    document.domains[0].boards[0].ioDevices[0].clients.push_back(client);
    return document;
}

std::string usageReadBack(const std::string &text)
{
    nlohmann::json j = nlohmann::json::parse(text);
    return j["domains"][0]["boards"][0]["io_devices"][0]["clients"][0]["usage"].get<std::string>();
}

TEST(ExportDocument, EveryValidTextComesBackExactly)
{
    // Every ASCII byte but NUL (which ends an nvlist string), then text beyond ASCII with the C1
    // controls U+0080 and U+009B (CSI) among it.
    std::string usage;
    for (int c = 1; c < 0x80; c++)
        usage += static_cast<char>(c);
    usage += "\xc3\xa4 \xc2\x80\xe2\x9c\x93 \xc2\x9b[31m \xf0\x9f\x98\x80 \xe2\x80\xa8 \xc2\xa0";

    std::string text = kelvara_export::renderDocument(documentWithUsage(usage));
    EXPECT_EQ(usageReadBack(text), usage);
    // Control characters are JSON escapes, never raw bytes that a terminal would act on.
    for (const char *raw : {"\x1b", "\x7f", "\xc2\x80", "\xc2\x9b"})
        EXPECT_EQ(text.find(raw), std::string::npos);
    for (const char *escape : {"\\u001b", "\\u007f", "\\u0080", "\\u009b"})
        EXPECT_NE(text.find(escape), std::string::npos) << escape;
}

TEST(ExportDocument, InvalidUtf8BecomesReplacementCharacters)
{
    // A stray continuation byte, a cut sequence, an overlong form and a byte that UTF-8 never uses.
    std::string usage = "a\x80" "b\xe2\x9c" "c\xc0\xaf" "d\xff" "e";
    std::string text;
    ASSERT_NO_THROW(text = kelvara_export::renderDocument(documentWithUsage(usage)));
    std::string back = usageReadBack(text);

    std::string kept;
    size_t replaced = 0;
    const std::string replacement = "\xef\xbf\xbd";
    for (size_t i = 0; i < back.size();) {
        if (back.compare(i, replacement.size(), replacement) == 0) {
            replaced++;
            i += replacement.size();
        } else {
            kept += back[i++];
        }
    }
    EXPECT_EQ(kept, "abcde");
    EXPECT_GE(replaced, 4u);
}

TEST(ExportDocument, AddressesAboveDoublePrecisionAreAlsoText)
{
    // 2^53 + 1 is the first integer a double cannot hold; a reader of doubles gets the text exact.
    const struct {
        std::optional<uint64_t> address;
        nlohmann::json text;
    } kCases[] = {
        {std::nullopt, nullptr},
        {0, "0x0"},
        {(uint64_t(1) << 53) + 1, "0x20000000000001"},
        {UINT64_MAX, "0xffffffffffffffff"},
    };
    for (const auto &c : kCases) {
        Document document = documentWithUsage("u");
        document.domains[0].boards[0].memory.resize(1);
        document.domains[0].boards[0].memory[0].baseAddress = c.address;
        nlohmann::json unit = nlohmann::json::parse(
            kelvara_export::renderDocument(document))["domains"][0]["boards"][0]["memory"][0];
        EXPECT_EQ(unit["base_address_text"], c.text);
        EXPECT_EQ(unit["base_address"], c.address ? nlohmann::json(*c.address) : nullptr);
    }
}

}  // namespace
